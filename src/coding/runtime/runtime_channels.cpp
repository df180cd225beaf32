// Creates the command channel and the records a runtime shares with its handles.
#include "coding/runtime/runtime_channels.hpp"

namespace quorvel::coding::runtime {

// Wires up a new runtime by making each channel or shared record once and dealing its parts to
// three holders. Commands flow from the handle to the runtime, engine commands and control
// requests from the front end to the runtime, and live events back from the runtime to the front
// end.
RuntimeChannels new_runtime_channels() {
    auto [sender, receiver] = async::make_unbounded_channel<RuntimeCommand>();
    auto [writer, reader] = async::make_watch<LifecycleRecord>(LifecycleRecord{});
    auto status = std::make_shared<StatusWord>();
    auto provider = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto cancel = std::make_shared<TurnCancel>("turn cancel poisoned");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Taken while `sender` still owns its end; the handle below moves it away.
    auto weak = sender.downgrade();
    auto [kernel_sender, kernel_receiver] = async::make_unbounded_channel<EngineCommand>();
    auto live = new_live_emitter();
    auto strings = std::make_shared<ConfigStringCell>();
    auto [control_sender, control_receiver] = async::make_unbounded_channel<ControlRequest>();
    // The shared pointers are copied here and moved in the return, so both sides refer to the same
    // objects.
    RuntimeHandle handle{new_live_view_cell(), std::move(sender), status, provider, std::move(reader), cancel, flag,
                         strings};
    return RuntimeChannels{std::move(handle),
                           RuntimeEnds{std::move(receiver), std::move(weak), std::move(status), std::move(provider),
                                       std::move(writer), std::move(cancel), std::move(flag),
                                       std::move(kernel_receiver), std::move(live.emitter), std::move(strings),
                                       std::move(control_receiver)},
                           RuntimeFrontEnds{std::move(kernel_sender), std::move(live.events), std::move(control_sender)}};
}

}  // namespace quorvel::coding::runtime
