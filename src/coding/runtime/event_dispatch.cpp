// Engine event dispatch (forwarding only, until the dispatch handlers are written).
#include "coding/runtime/event_dispatch.hpp"

#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/turn_end.hpp"

namespace quorvel::coding::runtime {

async::Task<void> dispatch_kernel_event(RuntimeState& state, KernelEvent event) {
    auto passed = prefilter_kernel_event(state, std::move(event));
    if (!passed) co_return;
    if (auto* snapshot = std::get_if<harness::frontend::TranscriptSnapshot>(&*passed)) {
        co_await on_transcript_snapshot(state, std::move(*snapshot));
        co_return;
    }
    if (auto* finished = std::get_if<harness::frontend::TurnFinished>(&*passed)) {
        co_await on_turn_finished(state, *finished);
        co_return;
    }
    if (forwards_engine_event(state.ends.emitter, *passed)) emit(state, transcript_event(std::move(*passed)));
}

std::optional<KernelEvent> prefilter_kernel_event(RuntimeState&, KernelEvent event) { return event; }

}  // namespace quorvel::coding::runtime
