// Reconfigure (tag 29): moves a live runtime onto a new configuration and provider, retuning the
// running tree in place or stopping the agent and composing a new tree. All or nothing: a failure
// leaves the old configuration and generation.
#pragma once

#include <optional>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<void> reconfigure(RuntimeState& state, command::Reconfigure& request);

// The tree for the parts' own configuration over a provider built anew from the start's factory;
// none when the runtime has no factory or assembly to build with.
async::Task<Result<std::optional<on_harness::ComposedApp>>> rebuild_harness(RuntimeState& state);

// A tree composed for parts and a configuration that are not the runtime's yet, with the provider
// it was built over; none when the runtime has no factory or assembly to build with.
struct ComposedHarness {
    on_harness::ComposedApp composed;
    std::shared_ptr<capabilities::provider::Provider> provider;
};
async::Task<Result<std::optional<ComposedHarness>>> compose_harness_for(RuntimeState& state, parts::RuntimeParts& parts,
                                                                        RuntimeConfig& config);

// Takes over into `next` the services the runtime shares with delegated work; true when they are
// to be refreshed once the change succeeded.
bool carry_shared_services(const RuntimeConfig& current, RuntimeConfig& next);

// A provider for `config` from the start's factory, built on the blocking pool.
async::Task<Result<std::shared_ptr<capabilities::provider::Provider>>> build_runtime_provider(
    const RuntimeState& state, const RuntimeConfig& config);
// The live tree can be retuned in place: an app with rows, a provider table, an assembly and the
// start's options.
bool can_retune_live_harness(const RuntimeState& state);

// The agent is ready on a provider: no unavailability reason, here or in the shared mirror.
void set_provider_ready(RuntimeState& state);

// "high" and the like as the byte the live events carry: its place among the known effort words
// plus one, 0 for none or an unknown word.
std::uint8_t reasoning_effort_byte(const RuntimeConfig& config);

}  // namespace quorvel::coding::runtime
