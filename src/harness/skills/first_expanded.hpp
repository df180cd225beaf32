// The first skill whose body, expanded for the session, says anything.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/text.hpp"

namespace quorvel::harness::skills {

struct ExpandedSkill {
    std::string name;
    std::string body;  // as expanded, untrimmed
};

// Walks `remaining` (advancing it) and expands each skill's body with `expand` (the skill
// expander, command expansion on); returns the first skill whose expansion is not blank once
// trimmed. Skills expanding to blank text are dropped.
template <typename SkillT>
std::optional<ExpandedSkill> first_expanded(std::span<const SkillT>& remaining,
                                            const std::function<std::string(const SkillT&)>& expand) {
    while (!remaining.empty()) {
        const SkillT& skill = remaining.front();
        remaining = remaining.subspan(1);
        std::string body = expand(skill);
        if (!quorvel::text::trim(body).empty()) return ExpandedSkill{skill.name, std::move(body)};
    }
    return std::nullopt;
}

}  // namespace quorvel::harness::skills
