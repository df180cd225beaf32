// The live emitter: the event channel and the envelope sink, pending client input ids, the latest
// goal progress, and binding envelopes.
#include "coding/runtime/live_emitter.hpp"

#include <gtest/gtest.h>

#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {

namespace {

namespace fe = harness::frontend;

// Empties the channel but returns only the ids of failed commands. A CommandDone is taken out
// without a trace, so an id absent from the result may still have been acknowledged.
std::vector<std::string> drained_ack_ids(async::Receiver<LiveEvent>& events) {
    std::vector<std::string> ids;
    while (auto event = events.try_recv()) {
        const KernelEvent* engine_event = transcript_kernel_event(*event);
        if (const auto* failed = engine_event ? std::get_if<fe::CommandFailed>(engine_event) : nullptr) {
            ids.push_back(failed->run_id);
        }
    }
    return ids;
}

TEST(LiveEmitter, EventsReachTheChannelAndTheSinkInOrderWithTheGeneration) {
    auto live = new_live_emitter();
    emit_live_event(live.emitter, live::Notice{"before the sink"});
    // Reads the first event away, so that channel and sink start level in the loop below.
    EXPECT_TRUE(live.events.try_recv()) << "no sink: the channel alone";

    auto [sink, envelopes] = async::make_unbounded_channel<LiveEnvelope>();
    live.emitter.envelope_sink = std::move(sink);
    // The mirror is read when an event is emitted, so both following envelopes carry 4.
    live.emitter.generation_mirror->store(4);
    emit_live_event(live.emitter, transcript_event(fe::TextDelta{"a"}));
    emit_live_event(live.emitter, live::Notice{"b"});
    // The text delta has tag 0 and the notice tag 34. Reading both queues in step shows that they
    // hold the same events in the same order.
    for (std::uint8_t tag : {0, 34}) {
        auto event = live.events.try_recv();
        auto envelope = envelopes.try_recv();
        ASSERT_TRUE(event && envelope);
        EXPECT_EQ(live_event_tag(*event), tag);
        EXPECT_EQ(live_event_tag(envelope->event), tag);
        EXPECT_EQ(envelope->generation, 4U);
        EXPECT_FALSE(envelope->header);
        EXPECT_EQ(envelope->flag, 0);
    }
    // The engine event is shared by the channel and the sink, not copied.
    emit_live_event(live.emitter, transcript_event(fe::TextDelta{"shared"}));
    auto event = live.events.try_recv();
    auto envelope = envelopes.try_recv();
    ASSERT_TRUE(event && envelope);
    // This compares addresses, not contents: equal text in two separate copies would fail.
    EXPECT_EQ(transcript_kernel_event(*event), transcript_kernel_event(envelope->event));
}

TEST(LiveEmitter, AcknowledgementsSettlePendingInputIds) {
    auto live = new_live_emitter();
    // "a" is added twice on purpose. Pending ids form a list, not a set.
    for (const char* id : {"a", "b", "a", "c"}) add_pending_input(live.emitter, id);
    // Asking whether to forward an event does not settle it: "b" is still pending further down.
    // Only acknowledgements of unknown ids are held back, while events of other kinds pass.
    EXPECT_TRUE(forwards_engine_event(live.emitter, fe::CommandDone{"b", std::nullopt}));
    EXPECT_FALSE(forwards_engine_event(live.emitter, fe::CommandDone{"zz", std::nullopt}));
    EXPECT_TRUE(forwards_engine_event(live.emitter, fe::TextDelta{"not an acknowledgement"}));

    // One acknowledgement removes both entries of "a", so a, b, a, c becomes b, c.
    emit_live_event(live.emitter, transcript_event(fe::CommandDone{"a", std::nullopt}));
    EXPECT_EQ(pending_inputs(live.emitter), (std::vector<std::string>{"b", "c"})) << "every equal id, order kept";
    // An id that is not pending changes nothing and is still published.
    emit_live_event(live.emitter, transcript_event(fe::CommandFailed{"zz", fe::HandleError{fe::Withdrawn{}}}));
    EXPECT_EQ(pending_inputs(live.emitter), (std::vector<std::string>{"b", "c"}));
    // "zz" was published although it was not pending. emit_live_event does not filter, so a caller
    // that wants to hold such events back has to ask forwards_engine_event first.
    EXPECT_EQ(drained_ack_ids(live.events), (std::vector<std::string>{"zz"}));
}

TEST(LiveEmitter, ClosingPendingInputsPublishesAFailureForEachInOrder) {
    auto live = new_live_emitter();
    for (const char* id : {"x", "y", "z"}) add_pending_input(live.emitter, id);
    // Each waiting input gets a CommandFailed, so none is left without an answer. The list is
    // emptied too, which is why the second call below publishes nothing.
    close_pending_inputs(live.emitter);
    EXPECT_EQ(drained_ack_ids(live.events), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_TRUE(pending_inputs(live.emitter).empty());
    close_pending_inputs(live.emitter);
    EXPECT_FALSE(live.events.try_recv());
}

TEST(LiveEmitter, GoalProgressIsKeptAfterTheFrontEndLeft) {
    auto live = new_live_emitter();
    { auto gone = std::move(live.events); }
    // The record's layout belongs to the goal handlers; a stand-in object shows it is kept.
    auto holder = std::make_shared<int>(7);
    // The pointer shares ownership with the int but has another type. It is only compared and must
    // not be read through, because no GoalProgress lives at that address.
    std::shared_ptr<const GoalProgress> progress(holder, reinterpret_cast<const GoalProgress*>(holder.get()));
    emit_live_event(live.emitter, live::GoalProgressChanged{progress});
    // With the receiver gone, emitting must still work, and an event of another kind must leave
    // the stored progress as it was.
    emit_live_event(live.emitter, live::Notice{"nobody listens"});
    EXPECT_EQ(latest_goal_progress(live.emitter), progress);
}

TEST(LiveEmitter, BindingEnvelopesCarryTheHeaderOfTheParts) {
    auto live = new_live_emitter();
    const RuntimeBinding binding{"/work/p", "s-1", 3};
    // No sink is set yet, so the binding is seen only on the channel, as a session switch.
    emit_binding_envelope(live.emitter, binding, std::nullopt);
    auto event = live.events.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<live::SessionSwitched>(*event).binding, binding);

    auto [sink, envelopes] = async::make_unbounded_channel<LiveEnvelope>();
    live.emitter.envelope_sink = std::move(sink);
    parts::RuntimeParts parts;
    RuntimeConfig config;
    config.settings.provider_type = "ollama";
    // The header is filled from the parts passed in: the mode is the 3 given here and the provider
    // comes from the config's settings.
    emit_session_switched(live.emitter, binding, BoundParts{parts, config, 3});
    EXPECT_FALSE(live.events.try_recv()) << "the session-switched envelope goes to the sink alone";
    auto envelope = envelopes.try_recv();
    ASSERT_TRUE(envelope && envelope->header);
    EXPECT_EQ(envelope->header->mode, 3);
    EXPECT_EQ(envelope->header->provider, "ollama");

    // Unlike the call above, this one reaches the channel as well as the sink.
    emit_binding_envelope(live.emitter, binding, std::nullopt);
    EXPECT_TRUE(live.events.try_recv());
    envelope = envelopes.try_recv();
    ASSERT_TRUE(envelope);
    EXPECT_FALSE(envelope->header) << "no parts, no header";
}

}  // namespace
}  // namespace quorvel::coding::runtime
