// The subagent runner's shared state and the settings of the external-agent runner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/external_agents.hpp"
#include "coding/runtime/runtime_settings.hpp"

namespace quorvel::coding::parts {

// Counters and slots empty, a fresh runtime id, and the runner limits with `limits.max_concurrent`.
std::shared_ptr<SubagentState> new_subagent_state(const SubagentLimits& limits);

struct SubagentRunnerSettings {
    std::vector<runtime::ExternalAgent> external_agents;
    std::vector<std::string> notices;
    runtime::RuntimeLspSettings lsp;
    bool allow_bypass = false;
};

// The agents and notices of the shared configuration's [subagent] section (none without one),
// the language-server settings and the start's bypass allowance.
SubagentRunnerSettings subagent_runner_settings(const runtime::RuntimeSettings& settings);

}  // namespace quorvel::coding::parts
