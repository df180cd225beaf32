// Automatic skill selection: before the first step of a person's turn that reads like a debugging
// request, one eligible debugging skill is put in front of the model, without running its commands.
#pragma once

#include <memory>

#include "harness/plugins/agent_loop_events.hpp"
#include "harness/skills/skill_registry.hpp"
#include "plexus/chain.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::skill_auto_load {

// The pre-step handler bound to the registry. It never fails a step: it may append one injection
// and always passes the step on exactly once. `row` is the mounting row's context, used when the
// step runs outside an agent's scope.
std::shared_ptr<plexus::ChainHandler<PreStepChain>> handler(skills::SharedSkillRegistry registry, plexus::Context row);

// Subscribes the handler for the row's fiber when `auto_load` is on; otherwise logs that automatic
// selection is off and subscribes nothing.
void install(const plexus::Context& row, skills::SharedSkillRegistry registry, bool auto_load);

}  // namespace quorvel::harness::skill_auto_load
