// Test skills in one line: skill("alpha", "what it is for", "body"), with the rarer fields set
// by the helpers below.
#pragma once

#include <string>
#include <utility>

#include "support/fake_skills.hpp"

namespace quorvel::harness::skills::specs {

using quorvel::testing::SkillSpec;

inline SkillSpec skill(std::string name, std::string description = {}, std::string body = {}) {
    SkillSpec spec;
    spec.name = std::move(name);
    spec.description = std::move(description);
    spec.body = std::move(body);
    return spec;
}
inline SkillSpec with_args(SkillSpec spec, SkillArgs args) {
    spec.args = args;
    return spec;
}
inline SkillSpec with_auto_load(SkillSpec spec, SkillAutoLoad mode) {
    spec.auto_load = mode;
    return spec;
}
inline SkillSpec not_invocable(SkillSpec spec) {
    spec.user_invocable = false;
    return spec;
}

}  // namespace quorvel::harness::skills::specs
