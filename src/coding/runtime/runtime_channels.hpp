// A new runtime's command channel and shared records: the handle for the front end, the rest for the runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <optional>

#include "base/async/channel.hpp"
#include "coding/runtime/control_request.hpp"
#include "coding/runtime/engine.hpp"
#include "coding/runtime/lifecycle.hpp"
#include "coding/runtime/live_emitter.hpp"
#include "coding/runtime/runtime_handle.hpp"

namespace quorvel::coding::runtime {

// What the runtime's main task keeps: the receiving end, a sender that does not hold the channel
// open (so the runtime can queue work to itself), and its own reference to each shared record.
struct RuntimeEnds {
    async::Receiver<RuntimeCommand> commands;
    async::WeakSender<RuntimeCommand> self_sender;
    std::shared_ptr<StatusWord> status_word;
    std::shared_ptr<std::atomic<std::uint8_t>> provider_byte;
    LifecycleWriter lifecycle;
    std::shared_ptr<TurnCancel> turn_cancel;
    std::shared_ptr<std::atomic<bool>> flag;
    // Engine commands from the spawner's caller; the runtime ends when they close.
    async::Receiver<EngineCommand> kernel_commands;
    LiveEmitter emitter;
    std::shared_ptr<ConfigStringCell> config_strings;
    // The owner's control requests.
    std::optional<async::Receiver<ControlRequest>> control;
};

// What the front end keeps besides the handle: the kernel-command sender, which keeps the runtime
// alive, and the live events.
struct RuntimeFrontEnds {
    async::Sender<EngineCommand> kernel_commands;
    async::Receiver<LiveEvent> live_events;
    std::optional<async::Sender<ControlRequest>> control;
};

struct RuntimeChannels {
    RuntimeHandle handle;
    RuntimeEnds runtime;
    RuntimeFrontEnds front_end;
};

// Lifecycle running, status 0, provider state 0, the live view without a picture.
RuntimeChannels new_runtime_channels();

}  // namespace quorvel::coding::runtime
