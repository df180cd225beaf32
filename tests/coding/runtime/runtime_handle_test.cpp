// A new runtime's handle: initial records, when it counts as closed, and hand-over snapshots.
#include "coding/runtime/runtime_channels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quorvel::coding::runtime {
namespace {

// Checks the two ends made by new_runtime_channels: the handle that front ends copy, and the
// runtime's side that publishes status, provider byte, lifecycle and live view. Commands travel
// from handle to runtime through a channel, and the other records are shared, so a write on one
// side is seen on the other. Hand-over tests then set those records by hand and ask the handle for
// a snapshot, which answers with either a copied view or an error. The last test does the same
// while a writer thread and three readers run at once.
TEST(RuntimeChannels, NewChannelsStartRunningAtStatusZeroWithoutAPicture) {
    RuntimeChannels channels = new_runtime_channels();
    RuntimeHandle& handle = channels.handle;
    EXPECT_FALSE(handle.is_closed());
    EXPECT_EQ(handle.status(), (RuntimeStatus{0, RuntimePhase::Idle}));
    EXPECT_EQ(handle.provider_state(), 0);
    EXPECT_FALSE(handle.flag->load());
    EXPECT_FALSE(handle.live_view->lock()->state);

    // The runtime's ends reach the same records.
    channels.runtime.status_word->publish(2, RuntimePhase::ProviderUnavailable);
    channels.runtime.provider_byte->store(3);
    EXPECT_EQ(handle.status(), (RuntimeStatus{2, RuntimePhase::ProviderUnavailable}));
    EXPECT_EQ(handle.provider_unavailable(), ProviderUnavailableReason::UnsupportedBuild);
    // The command carries the sending half of a one-shot channel, so it can only be moved into the
    // queue. The receiving half stays here unused, because this test checks the command's arrival
    // and not its answer.
    auto [reply, answer] = async::make_oneshot<RuntimeAnswer<SnapshotAnswer>>();
    ASSERT_EQ(handle.commands.try_send(RuntimeCommand{command::RequestSnapshot{2, std::move(reply)}}),
              async::TrySend::sent);
    auto got = channels.runtime.commands.try_recv();
    // Stops the test when the queue is empty, since the next lines dereference the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tag(), 7);
    EXPECT_EQ(got->generation(), 2U);
    // The runtime's own sender reaches it too.
    EXPECT_EQ(channels.runtime.self_sender.try_send(RuntimeCommand{command::Release{0}}), async::TrySend::sent);
}

// Each block starts from fresh channels and closes them in one way only, so one cause cannot hide
// behind another.
TEST(RuntimeHandleClosed, EndedLifecycleOrClosedChannelEachCloseTheHandle) {
    {
        RuntimeChannels channels = new_runtime_channels();
        RuntimeHandle copy = channels.handle;
        // Only the lifecycle record changes here. The command receiver is still alive inside
        // channels.runtime, so this record alone has to close the handle and its copy.
        channels.runtime.lifecycle.send(LifecycleRecord{3, false});
        EXPECT_TRUE(channels.handle.is_closed());
        EXPECT_TRUE(copy.is_closed());  // even while handles still exist
    }
    {
        RuntimeChannels channels = new_runtime_channels();
        RuntimeHandle handle = channels.handle;
        { auto receiver = std::move(channels.runtime.commands); }  // the runtime's task ended
        // The runtime went away without updating its lifecycle record, which still reads as
        // running. is_closed therefore has to look at the command channel as well as at the
        // record.
        EXPECT_EQ(handle.lifecycle.get().state, kLifecycleRunning);
        EXPECT_TRUE(handle.is_closed());
    }
    {
        // The runtime's weak sender does not keep the channel open once every handle is gone.
        RuntimeChannels channels = new_runtime_channels();
        { RuntimeHandle gone = std::move(channels.handle); }
        EXPECT_TRUE(channels.runtime.self_sender.is_closed());
    }
}

// One row of the hand-over table: the view, status and lifecycle to set up, and the error kind
// expected. An empty refusal means that the snapshot has to succeed.
struct HandoverCase {
    const char* name;
    bool state;
    bool recording;
    // Has to equal the generation in status for a hand-over. A view at 1 under a status at 2 is
    // out of date and is refused as Busy.
    std::uint64_t view_generation;
    RuntimeStatus status;
    bool ended;
    std::optional<RuntimeError::Kind> refusal;
};

TEST(RuntimeHandover, RefusesWhatCannotBeHandedOverAndCopiesTheRest) {
    using K = RuntimeError::Kind;
    // Each refused row spoils one condition of an otherwise acceptable setup. Busy stands for
    // states that can pass, such as switching or a view behind its status. Unavailable stands for
    // a missing picture, a view that no longer records, or a runtime that has ended.
    const HandoverCase cases[] = {
        {"no picture yet", false, true, 0, {0, RuntimePhase::Idle}, false, K::Unavailable},
        {"stopped recording", true, false, 0, {0, RuntimePhase::Idle}, false, K::Unavailable},
        {"generation moved on", true, true, 1, {2, RuntimePhase::Idle}, false, K::Busy},
        {"switching", true, true, 4, {4, RuntimePhase::Switching}, false, K::Busy},
        {"releasing", true, true, 4, {4, RuntimePhase::Releasing}, false, K::Busy},
        {"stopping", true, true, 4, {4, RuntimePhase::Stopping}, false, K::Busy},
        {"stopped for good", true, true, 4, {4, RuntimePhase::Stopped}, false, K::Unavailable},
        {"lifecycle ended", true, true, 4, {4, RuntimePhase::Idle}, true, K::Unavailable},
        {"idle", true, true, 4, {4, RuntimePhase::Idle}, false, std::nullopt},
        {"running a turn", true, true, 4, {4, RuntimePhase::Running}, false, std::nullopt},
        {"awaiting an answer", true, true, 4, {4, RuntimePhase::AwaitingAnswer}, false, std::nullopt},
        {"without a provider", true, true, 4, {4, RuntimePhase::ProviderUnavailable}, false, std::nullopt},
    };
    for (const HandoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, because an ended lifecycle or a changed view would otherwise
        // carry over into the next one.
        RuntimeChannels channels = new_runtime_channels();
        {
            // The lock lasts until the end of this block. It has to be released before
            // handover_snapshot below, which reads the same view from this thread.
            auto view = channels.handle.live_view->lock();
            view->state = c.state;
            view->recording = c.recording;
            view->generation = c.view_generation;
            view->session_id = "s-1";
            view->recent.push_back(LiveItem{transcript_event(harness::frontend::ReasoningDelta{"hello"}), c.view_generation, 9, false});
        }
        channels.runtime.status_word->publish(c.status.generation, c.status.phase);
        if (c.ended) channels.runtime.lifecycle.send(LifecycleRecord{0, false});

        auto answer = channels.handle.handover_snapshot();
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<RuntimeError>(answer));
            EXPECT_EQ(std::get<RuntimeError>(answer).kind(), *c.refusal);
            // A refusal holds no view, so the copy checks below do not apply.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<LiveView>(answer));
        LiveView copy = std::get<LiveView>(std::move(answer));
        EXPECT_EQ(copy.session_id, "s-1");
        // A copy: changing the runtime's view later does not change it.
        channels.handle.live_view->lock()->recent.clear();
        ASSERT_EQ(copy.recent.size(), 1U);
        const KernelEvent* recorded = transcript_kernel_event(copy.recent[0].event);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(std::get<harness::frontend::ReasoningDelta>(*recorded).text, "hello");
    }
}

// Front ends take hand-overs from their own handle copies while the runtime moves its word and
// view on: every copy they get is one whole picture, never a half-written one.
TEST(RuntimeHandover, CopiesTakenWhileTheRuntimeWritesAreWholePictures) {
    // The writer makes each picture checkable from its generation alone, and the readers recompute
    // what it has to contain. A copy that mixed two generations would disagree with itself.
    RuntimeChannels channels = new_runtime_channels();
    constexpr std::uint64_t kGenerations = 300;
    std::thread runtime([&] {
        for (std::uint64_t g = 1; g <= kGenerations; ++g) {
            // Announces the new generation as Switching before the view is touched, and as Idle
            // only once the view is complete. A reader that comes in between finds a phase that
            // refuses hand-over.
            channels.runtime.status_word->publish(g, RuntimePhase::Switching);
            {
                auto view = channels.handle.live_view->lock();
                view->state = view->recording = true;
                view->generation = g;
                // The number of recent items follows from the generation: g = 20 gives 3 items, g
                // = 34 gives none. Each item also carries g, so leftovers from an earlier round
                // would be noticed.
                view->recent.assign(g % 17, LiveItem{live::Notice{"text of " + std::to_string(g)}, g, g, false});
                // Adds one new key per round and removes none, so after round g the map holds
                // exactly g entries.
                view->items.insert_or_assign(std::to_string(g), LiveItem{live::UserInputResolved{"item", g}, g, g, false});
            }
            channels.runtime.status_word->publish(g, RuntimePhase::Idle);
            (void)channels.handle.commands.try_send(RuntimeCommand{command::Release{g}});
        }
    });
    std::vector<std::thread> front_ends;
    std::vector<int> taken(3, 0);
    for (int& count : taken) {
        // Each thread owns a copy of the handle and a counter of its own. The lambda is not
        // mutable, which makes the captured handle const, so the calls made on it have to be const
        // as well.
        front_ends.emplace_back([handle = channels.handle, &count] {
            // Ends as soon as the status word shows generation 300, which can happen while that
            // generation is still Switching. A reader may thus leave without having seen the final
            // picture.
            while (handle.status().generation < kGenerations) {
                auto answer = handle.handover_snapshot();
                const auto* view = std::get_if<LiveView>(&answer);
                // A refusal is expected before the first picture and during a switch, so the
                // reader simply tries again.
                if (view == nullptr) continue;
                ++count;
                // A failed ASSERT returns from the lambda, which ends this reader only and leaves
                // the other threads running.
                ASSERT_EQ(view->recent.size(), view->generation % 17);
                for (const LiveItem& item : view->recent) ASSERT_EQ(item.generation, view->generation);
                ASSERT_EQ(view->items.size(), view->generation);
                ASSERT_FALSE(handle.is_closed());
            }
        });
    }
    runtime.join();
    for (std::thread& t : front_ends) t.join();
    // With the writer joined, its last step was to publish Idle for generation 300, so this
    // snapshot must succeed and show that generation.
    auto last = channels.handle.handover_snapshot();
    ASSERT_TRUE(std::holds_alternative<LiveView>(last));
    EXPECT_EQ(std::get<LiveView>(last).generation, kGenerations);
}

}  // namespace
}  // namespace quorvel::coding::runtime
