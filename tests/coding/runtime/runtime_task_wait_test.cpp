// The runtime task's wait: sources ready together are taken in branch order, excluded ones never,
// and the wait wakes on any channel and at a deadline of the injected clock.
#include "coding/runtime/runtime_task_wait.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;

// Owns both ends of the five channels a wait polls, while `sources` points at the receiving ends.
// The pointers refer to members of this very object, so a fixture has to stay where it was built:
// a copy or a move would leave `sources` aimed at the old one. Tests make a source ready by
// sending through `.first`.
struct WaitFixture {
    WaitFixture() {
        sources = WaitSources{&commands.second, &kernel.second, &events.second, &wakeups.second, &job_ends.second};
    }
    // The answer half is dropped on return, so nobody hears a reply. That is enough here, because
    // the wait only hands the command over and does not answer it.
    void queue_command() {
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<std::uint8_t>>();
        (void)commands.first.try_send(RuntimeCommand{command::CurrentMode{0, std::move(reply)}});
    }

    std::pair<async::Sender<RuntimeCommand>, async::Receiver<RuntimeCommand>> commands =
        async::make_unbounded_channel<RuntimeCommand>();
    std::pair<async::Sender<EngineCommand>, async::Receiver<EngineCommand>> kernel =
        async::make_unbounded_channel<EngineCommand>();
    std::pair<async::Sender<KernelEvent>, async::Receiver<KernelEvent>> events =
        async::make_unbounded_channel<KernelEvent>();
    std::pair<async::Sender<WakeupRequest>, async::Receiver<WakeupRequest>> wakeups =
        async::make_unbounded_channel<WakeupRequest>();
    std::pair<async::Sender<WatchedJobEnd>, async::Receiver<WatchedJobEnd>> job_ends =
        async::make_unbounded_channel<WatchedJobEnd>();
    WaitSources sources;
    ManualClock clock;
};

// Makes all seven branches ready at once, one item in each channel and both deadlines due, then
// polls with a growing mask to read off the priority.
TEST(RuntimeTaskWait, ReadySourcesAreTakenInBranchOrder) {
    WaitFixture f;
    // The clock is not advanced afterwards, so a deadline equal to the present moment must already
    // count as reached.
    const auto past = f.clock.mono_now();
    f.queue_command();
    (void)f.kernel.first.try_send(fe::Interrupt{});
    (void)f.events.first.try_send(fe::TurnStarted{1});
    (void)f.wakeups.first.try_send(WakeupRequest{"again", "", 5});
    (void)f.job_ends.first.try_send(WatchedJobEnd{"bg-1", 0, false, 0});
    // The first deadline belongs to the background wait, the second to the question.
    const WaitDeadlines deadlines{past, past};

    struct Case {
        WaitMask excluded;
        WaitBranch expected;
    };
    // Each row excludes what the one before it took, so every source is seen in its turn.
    const std::vector<Case> order = {
        {0, WaitBranch::BackgroundWait},
        {wait_bit(WaitBranch::BackgroundWait), WaitBranch::QuestionDeadline},
        {wait_bit(WaitBranch::BackgroundWait) | wait_bit(WaitBranch::QuestionDeadline), WaitBranch::Wakeups},
        {wait_bit(WaitBranch::BackgroundWait) | wait_bit(WaitBranch::QuestionDeadline) | wait_bit(WaitBranch::Wakeups),
         WaitBranch::Commands},
        {wait_bit(WaitBranch::BackgroundWait) | wait_bit(WaitBranch::QuestionDeadline) | wait_bit(WaitBranch::Wakeups),
         WaitBranch::KernelCommands},
        {wait_bit(WaitBranch::BackgroundWait) | wait_bit(WaitBranch::QuestionDeadline) | wait_bit(WaitBranch::Wakeups),
         WaitBranch::EngineEvents},
        {wait_bit(WaitBranch::BackgroundWait) | wait_bit(WaitBranch::QuestionDeadline) | wait_bit(WaitBranch::Wakeups),
         WaitBranch::WatchedJobs},
    };
    // From the fourth row on the mask stays the same. A poll removes the item it returns, so once
    // the command is gone the same mask yields the kernel command, then the engine event, then the
    // job end. A due deadline is not used up that way and has to be masked out.
    for (const auto& c : order) {
        auto result = poll_wait_sources(f.sources, c.excluded, deadlines, f.clock);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->branch, c.expected);
        EXPECT_FALSE(result->ended);
    }
    // Wakeups are allowed again here, so an empty result also shows that the third row really took
    // its request. The two deadlines stay masked because they are still due.
    EXPECT_FALSE(poll_wait_sources(f.sources, wait_bit(WaitBranch::BackgroundWait) |
                                                  wait_bit(WaitBranch::QuestionDeadline),
                                   deadlines, f.clock))
        << "every channel was emptied";
}

TEST(RuntimeTaskWait, DeadlinesFollowTheInjectedClockAndEndsAreReported) {
    WaitFixture f;
    const WaitDeadlines deadlines{std::nullopt, f.clock.mono_now() + std::chrono::seconds(90)};
    // An open channel with nothing in it is not a result, and neither is a deadline 90 s ahead.
    EXPECT_FALSE(poll_wait_sources(f.sources, 0, deadlines, f.clock));
    // Moves the clock exactly onto the deadline, not past it.
    f.clock.advance(std::chrono::seconds(90));
    auto expired = poll_wait_sources(f.sources, 0, deadlines, f.clock);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->branch, WaitBranch::QuestionDeadline);

    { auto gone = std::move(f.commands.first); }
    // Destroying the sender closed the command channel. The question deadline is still due and
    // ranks before commands, so without the mask this poll would return it again.
    auto ended = poll_wait_sources(f.sources, wait_bit(WaitBranch::QuestionDeadline), deadlines, f.clock);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->branch, WaitBranch::Commands);
    EXPECT_TRUE(ended->ended);
    EXPECT_FALSE(ended->command);
}

// Checks how a deadline on the injected clock becomes a wake time on the steady clock, which is
// what a real sleep needs.
TEST(RuntimeTaskWait, AWaitWakesAtItsDeadlineAndNeverBeforeItForADeadlineOutOfReach) {
    using Steady = std::chrono::steady_clock;
    ManualClock clock;
    const Clock::MonoTime now = clock.mono_now();
    struct Case {
        const char* name;
        Clock::MonoTime deadline;
        std::optional<std::chrono::seconds> after;  // none: at the steady clock's end
    };
    const Case cases[] = {
        {"passed", now - std::chrono::seconds(5), std::chrono::seconds(0)},
        {"due now", now, std::chrono::seconds(0)},
        {"in 90 s", now + std::chrono::seconds(90), std::chrono::seconds(90)},
        {"the clock's end (a goal deadline held there)", Clock::MonoTime::max(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Steady::time_point before = Steady::now();
        // The two readings around the call bracket the moment at which the remaining time is
        // added: for 90 s the result must lie between `before` + 90 s and `after` + 90 s. The
        // deadline 5 s ago must give a wake time of now, not one 5 s back.
        const Steady::time_point wake = steady_wake_time(c.deadline, clock);
        const Steady::time_point after = Steady::now();
        if (!c.after) {
            EXPECT_EQ(wake, Steady::time_point::max()) << "not wrapped into the past";
            continue;
        }
        EXPECT_GE(wake, before + *c.after);
        EXPECT_LE(wake, after + *c.after);
    }
}

// No deadline is set and nothing is masked, so only the doorbell can end a sleeping wait. The
// feeder may send before or after the wait goes to sleep, and both orders must deliver the event.
TEST(RuntimeTaskWait, WaitWakesWhenAnyChannelIsFed) {
    WaitFixture f;
    auto bell = async::Doorbell::make();
    attach_wait_doorbell(f.sources, bell);
    async::Runtime runtime;
    RuntimeWait wait(f.clock, bell);
    std::thread feeder([&] { (void)f.events.first.try_send(fe::TextDelta{"late"}); });
    auto result = runtime.block_on(wait.next(f.sources, 0, WaitDeadlines{}));
    // The thread uses `f` by reference, and destroying a thread that was not joined would
    // terminate the program.
    feeder.join();
    EXPECT_EQ(result.branch, WaitBranch::EngineEvents);
    ASSERT_TRUE(result.event);
    EXPECT_TRUE(std::holds_alternative<fe::TextDelta>(*result.event));
}

}  // namespace
}  // namespace quorvel::coding::runtime
