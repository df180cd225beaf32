// Choosing the one debugging skill the automatic selection may load, and checking its body.
#pragma once

#include <optional>
#include <variant>

#include "harness/skills/auto_load/reason.hpp"
#include "harness/skills/skill_registry.hpp"

namespace quorvel::harness::skills::auto_load {

// The single eligible skill of the highest priority (`auto-load: debugging` over a
// "systematic-debugging" skill without a mode), or `no_eligible_skill` / `ambiguous_skills`.
std::variant<SkillHandle, Reason> choose_skill(const SkillRegistry& registry);

// Why the skill's body cannot be loaded unasked: it runs shell commands, it needs arguments, or it
// is longer than 12,288 bytes. Nothing when it may be loaded.
std::optional<Reason> body_problem(const Skill& skill);

}  // namespace quorvel::harness::skills::auto_load
