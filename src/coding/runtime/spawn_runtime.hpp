// The runtime record handed to the main task, and the spawn that starts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "capabilities/provider/provider.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/harness_kit.hpp"
#include "coding/runtime/runtime_channels.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/wakeup.hpp"
#include "plexus/app.hpp"

namespace quorvel::coding::runtime {

class RuntimeSpine;

// Everything the runtime owns once it runs.
struct RuntimeRecord {
    parts::RuntimeParts parts;
    RuntimeConfig config;
    RuntimeEnds ends;
    std::shared_ptr<LiveViewCell> live_view;
    async::Receiver<WakeupRequest> wakeups;
    std::shared_ptr<std::atomic<bool>> loop_active;
    // Null when the runtime starts without one.
    std::shared_ptr<capabilities::provider::Provider> provider;
    std::shared_ptr<plexus::App> app;
    HarnessKit harness_kit;
};

// Fulfilled with true when the main task returned, dropped when it ended by an exception.
using RuntimeJoin = async::OneshotReceiver<bool>;

// Publishes the start phase with generation 0 and the provider byte, then spawns the main task on
// the calling thread's asynchronous runtime. Off such a thread it stops the process: a runtime
// nobody runs would leave every handle waiting.
RuntimeJoin spawn_coding_runtime(RuntimeRecord record, RuntimePhase start_phase,
                                 std::optional<ProviderUnavailableReason> reason, RuntimeSpine& spine);

}  // namespace quorvel::coding::runtime
