// A launch's coding runtime: the session it binds (new, resumed under a lease, a copy of a busy
// one, or none), its tool switches, and the start that builds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/persona_config.hpp"
#include "coding/runtime/runtime_settings.hpp"
#include "coding/runtime/start_sequence.hpp"

namespace quorvel::cli {

// What every launch that needs a coding runtime hands over.
struct LaunchRequest {
    // The session to resume; ignored with `ephemeral`.
    std::optional<std::string> session_id;
    // The launch configuration: model (possibly the environment's ephemeral one), working
    // directory, product directories and the loaded `Config`.
    coding::runtime::RuntimeSettings settings;
    bool ephemeral = false;     // --ephemeral: no session is created, resumed or written
    bool no_tools = false;      // --no-tools
    bool fork_if_busy = false;  // a session held by another runtime is continued in a copy
    bool limits_flag = false;
    // --system-prompt and --append-system-prompt(-file), for the persona.
    coding::runtime::PromptOverrides prompt_overrides;
    // Chosen by the caller (0, 3 or 4); with 4 an unavailable provider does not fail the launch.
    std::uint8_t launch_kind = 0;
    // The environment the launch reads; null: the process's snapshot.
    const EnvSnapshot* env = nullptr;
};

// The started runtime with the session it is bound to (none when ephemeral) and, when the
// session asked for was busy, the held id and the id of its copy.
struct PreparedLaunch {
    coding::runtime::StartedRuntime runtime;
    std::optional<std::string> session_id;
    std::optional<std::pair<std::string, std::string>> forked;
};

// The provider name `run.started` reports for the launch's model ("openai", "anthropic", ...).
std::string launch_provider_name(const coding::runtime::RuntimeSettings& settings);

// The tool switches of a launch: everything configured, or with `no_tools` nothing but the
// subagent default, which a launch always sets.
coding::parts::PartsRequest launch_tool_options(const coding::runtime::RuntimeSettings& settings, bool no_tools);

// Binds the session, builds the tool options and starts the runtime. A refused lease (without
// `fork_if_busy`), a failed copy or a failed start is an error carrying the store's or the start's
// message chain; nothing is left running then.
async::Task<Result<PreparedLaunch>> prepare_launch_runtime(LaunchRequest request);

}  // namespace quorvel::cli
