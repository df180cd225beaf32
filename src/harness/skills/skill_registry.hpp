// The skill registry as the harness rows name it: the capabilities' registry and its operations.
#pragma once

#include "capabilities/skills/skill_registry.hpp"

namespace quorvel::harness::skills {

using capabilities::skills::SharedSkillRegistry;
using capabilities::skills::Skill;
using capabilities::skills::SkillArgs;
using capabilities::skills::SkillAutoLoad;
using capabilities::skills::SkillHandle;
using capabilities::skills::SkillRegistry;
using capabilities::skills::SkillSummary;
using capabilities::skills::name_before_colon;
using capabilities::skills::resolve_each;
namespace registry = capabilities::skills::registry;

}  // namespace quorvel::harness::skills
