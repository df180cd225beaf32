// Builds the parts of one coding session from the runtime configuration and the start request.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "base/env.hpp"
#include "coding/parts/parts_services.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::parts {

// Phases "tools", "instructions", "skills" and "session_binding", in that order. Blocking work
// (instruction files, skill folders, session files) runs on the blocking pool.
async::Task<Result<RuntimeParts>> build_runtime_parts(std::optional<HandedSession> handed, PartsRequest request,
                                                      std::vector<std::shared_ptr<HookDefinition>> plugin_hooks,
                                                      const runtime::RuntimeConfig& config,
                                                      bool defer_session_files);

// The same over an explicit environment and service table.
async::Task<Result<RuntimeParts>> build_runtime_parts(std::optional<HandedSession> handed, PartsRequest request,
                                                      std::vector<std::shared_ptr<HookDefinition>> plugin_hooks,
                                                      const runtime::RuntimeConfig& config, bool defer_session_files,
                                                      const EnvSnapshot& env, const PartsServices& services);

}  // namespace quorvel::coding::parts
