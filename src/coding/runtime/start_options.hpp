// What a front end hands the runtime start: its provider choice and factory, the parts request,
// its plugin-hook loader and the session it may already hold.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/env.hpp"
#include "capabilities/coding/provider_factory.hpp"
#include "coding/parts/parts_services.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {

// Build the provider; a required one that fails ends the start, an optional one may be left out
// when the failure is a login one (kind 1) or the gateway is unavailable to this build (kind 2).
struct ProviderRequest {
    bool required = false;
};

// A reason: the front end already knows there is no usable provider, none is built.
using ProviderChoice = std::variant<ProviderUnavailableReason, ProviderRequest>;

using ProviderOutcome = std::variant<capabilities::coding::BuiltProvider, capabilities::coding::ProviderFailure>;
using ProviderBuilder = std::function<ProviderOutcome(const RuntimeConfig&)>;

// The front end's factory as the start calls it: the configuration's model with its time-outs.
ProviderBuilder provider_builder(std::shared_ptr<const capabilities::coding::ProviderFactory> factory);

using PluginHookLoader = std::function<Result<std::vector<std::shared_ptr<parts::HookDefinition>>>()>;

// Services of an earlier runtime that a restart hands on; rebuilt for the new configuration.
struct SharedServices;

struct StartOptions {
    parts::PartsRequest request;
    ProviderChoice provider = ProviderRequest{};
    ProviderBuilder provider_factory;
    // None: no plugin contributes hooks.
    PluginHookLoader plugin_hooks;
    std::optional<parts::HandedSession> handed_session;
    bool defer_session_files = false;
    // A person watches the run (the terminal interface) rather than a headless or scheduled start.
    bool attended = true;
    std::shared_ptr<SharedServices> shared_services;
    // The runtime's own time too: its timers and round waits sleep on it.
    Clock* clock = &system_clock();
    // What the parts assembly reads and registers through; null: the process environment and
    // the services that exist today.
    const EnvSnapshot* parts_env = nullptr;
    const parts::PartsServices* parts_services = nullptr;
};

}  // namespace quorvel::coding::runtime
