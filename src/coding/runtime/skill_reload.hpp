// Reloading the skill catalogue of an idle runtime in place, without rebuilding its parts or
// stopping its agent.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// True when the reload was done here and the reply sent; false when the runtime cannot reload its
// skills alone (it uses MCP servers) and the full rebuild must run.
async::Task<bool> reload_skills_only(RuntimeState& state, Reply<RuntimeBinding>& reply);

}  // namespace quorvel::coding::runtime
