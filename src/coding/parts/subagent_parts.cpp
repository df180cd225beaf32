// The subagent runner's shared state and the settings of the external-agent runner.
#include "coding/parts/subagent_parts.hpp"

#include <atomic>

namespace quorvel::coding::parts {

namespace {
// Builds the state a subagent runner starts from and gathers the settings for external agents. The
// process-wide counter below numbers the states, and being atomic it gives distinct ids even to
// states created at the same time on different threads.
std::atomic<std::uint64_t> next_subagent_runtime_id{1};
}

std::shared_ptr<SubagentState> new_subagent_state(const SubagentLimits& limits) {
    auto state = std::make_shared<SubagentState>();
    state->limits.max_concurrent = limits.max_concurrent;
    // `fetch_add` returns the value before the increment, so the first state gets 1 and the second
    // 2.
    state->runtime_id = next_subagent_runtime_id.fetch_add(1);
    return state;
}

SubagentRunnerSettings subagent_runner_settings(const runtime::RuntimeSettings& settings) {
    SubagentRunnerSettings out;
    if (settings.config) {
        runtime::ExternalAgentSettings agents =
            runtime::external_agent_settings(settings.config->subagent, settings.allow_bypass);
        out.external_agents = std::move(agents.agents);
        out.notices = std::move(agents.notices);
    }
    out.lsp = settings.lsp;
    out.allow_bypass = settings.allow_bypass;
    return out;
}

}  // namespace quorvel::coding::parts
