// Engine events through the runtime: compactions become progress entries and context accounting
// instead of transcript events; everything else is forwarded in order.
#include "coding/runtime/event_dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "coding/runtime/runtime_state.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
namespace fe = harness::frontend;

// Feeds scripted engine events into a runtime and checks the live events that come out, in order.
// The tests push a fixed sequence, read back a known number of events through one collecting
// helper and compare them by position. They cover three paths: compactions turned into progress
// entries and context figures, other events forwarded unchanged, and goal counters fed by tool
// calls and usage. Context figures depend on a size remembered from earlier events, so the order
// of the pushes matters.
std::vector<LiveEvent> dispatch_test_events(ScriptedRuntime& runtime, std::size_t count) {
    std::vector<LiveEvent> events;
    while (events.size() < count) {
        auto event = runtime.next_event();
        // When no further event arrives the list comes back short instead of blocking, so callers
        // have to check its size before they index it.
        if (!event) break;
        events.push_back(std::move(*event));
    }
    return events;
}

// The used tokens become the remembered context size that the next compaction is scaled against.
fe::Usage usage_with_context(std::uint64_t used) {
    fe::Usage usage;
    usage.prompt_tokens = 10;
    usage.used_tokens = used;
    return usage;
}

// The two token counts are the compaction's own figures; the accounting uses only their ratio,
// applied to the remembered size.
fe::CompactionFinished compaction_finished(fe::CompactionOrigin origin, std::uint64_t before, std::uint64_t after,
                                           bool ok) {
    fe::CompactionFinished finished;
    finished.origin = std::move(origin);
    finished.tokens_before = before;
    finished.tokens_after = after;
    finished.ok = ok;
    return finished;
}

TEST(EventDispatchTest, CompactionsAreKeyedProgressAndContextAccounting) {
    ScriptedRuntime runtime;
    const std::optional<std::string> focus = "focus on the parser";
    // Has to come first: it sets the remembered size to 1000, the window of the first compaction
    // below.
    ASSERT_TRUE(runtime.script->push(usage_with_context(1000)));
    ASSERT_TRUE(runtime.script->push(fe::CompactionStarted{focus}));
    ASSERT_TRUE(runtime.script->push(compaction_finished(focus, 200, 50, /*ok=*/true)));
    ASSERT_TRUE(runtime.script->push(fe::CompactionStopped{std::nullopt, "stopped before it began"}));
    ASSERT_TRUE(runtime.script->push(fe::CompactionStarted{0.9f}));
    // The flagged accounting left h = 250 as the remembered size; a failed one stores nothing.
    ASSERT_TRUE(runtime.script->push(compaction_finished(0.9f, 100, 300, /*ok=*/false)));
    ASSERT_TRUE(runtime.script->push(compaction_finished(0.9f, 0, 7, /*ok=*/false)));
    ASSERT_TRUE(runtime.script->push(fe::TextDelta{"after"}));
    const auto events = dispatch_test_events(runtime, 8);
    ASSERT_EQ(events.size(), 8U);

    const KernelEvent* usage = transcript_kernel_event(events[0]);
    ASSERT_TRUE(usage && std::holds_alternative<fe::Usage>(*usage));

    const auto& started = std::get<live::ProgressEntry>(events[1]).entry;
    EXPECT_EQ(started.key, ProgressKey(*focus));
    ASSERT_TRUE(started.event && std::holds_alternative<fe::CompactionStarted>(*started.event));

    struct Expected {
        std::uint8_t sub_kind;
        ProgressKey key;
        std::uint64_t g, h, d, e;
        bool flag;
    };
    // The scaled size is after * window / before. First 50 * 1000 / 200 = 250, which is stored
    // because the compaction succeeded. Then 300 * 250 / 100 = 750, which is not stored, so the
    // last row starts from 250 again; its before count is 0, and the scaled size is then the
    // window itself.
    const std::pair<std::size_t, Expected> accounting[] = {
        {2, {0, ProgressKey(*focus), 1000, 250, 200, 50, true}},
        {5, {0, ProgressKey(kAutomaticCompaction), 250, 750, 100, 300, false}},
        {6, {0, ProgressKey(kAutomaticCompaction), 250, 250, 0, 7, false}},
    };
    for (const auto& [index, expected] : accounting) {
        SCOPED_TRACE(index);
        const auto& usage_event = std::get<live::ContextUsage>(events[index]);
        EXPECT_EQ(usage_event.sub_kind, expected.sub_kind);
        EXPECT_EQ(usage_event.key, expected.key);
        EXPECT_EQ(usage_event.window, expected.g);
        EXPECT_EQ(usage_event.scaled, expected.h);
        EXPECT_EQ(usage_event.reported_window, expected.d);
        EXPECT_EQ(usage_event.used, expected.e);
        EXPECT_EQ(usage_event.flag, expected.flag);
        // The engine's own event travels along with the figures, so a consumer can still read the
        // original.
        ASSERT_TRUE(usage_event.source && std::holds_alternative<fe::CompactionFinished>(*usage_event.source));
    }

    const auto& notice = std::get<live::ContextUsage>(events[3]);
    // A compaction that stopped yields a text notice of its own sub-kind and no figures. Its
    // origin is an absent text, hence the unkeyed key.
    EXPECT_EQ(notice.sub_kind, live::ContextUsage::kNotice);
    EXPECT_EQ(notice.key, ProgressKey(kUnkeyedCompaction));
    EXPECT_EQ(notice.text, "stopped before it began");

    EXPECT_EQ(std::get<live::ProgressEntry>(events[4]).entry.key, ProgressKey(kAutomaticCompaction));
    ASSERT_TRUE(transcript_kernel_event(events[7]));
}

TEST(EventDispatchTest, TurnStartCountsOnceAndOtherEventsAreForwardedAsReceived) {
    ScriptedRuntime runtime;
    ASSERT_TRUE(runtime.script->push(fe::TurnStarted{1}));
    ASSERT_TRUE(runtime.script->push(fe::ToolStarted{"call-1", "bash_start", R"({"command":"make"})"}));
    ASSERT_TRUE(runtime.script->push(fe::ToolOutput{"stdout", "ok"}));
    ASSERT_TRUE(runtime.script->push(fe::TurnStarted{1}));  // a second round of the same turn
    ASSERT_TRUE(runtime.script->push(fe::Error{"provider said no", std::nullopt}));
    const auto events = dispatch_test_events(runtime, 5);
    std::vector<std::size_t> kinds;
    for (const auto& event : events) {
        const KernelEvent* forwarded = transcript_kernel_event(event);
        ASSERT_TRUE(forwarded);
        kinds.push_back(forwarded->index());
    }
    // These are positions in the event variant: turn start, tool start, tool output, turn start,
    // error. Adding or moving an alternative ahead of one of them changes the numbers. The 0
    // appears twice because the repeated start is forwarded too, even though it opens no new turn.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 14, 15, 0, 22}));
    // Safe to read now: the error was pushed last and has already come out, so the events before
    // it have been handled. An error event by itself does not end the turn.
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);

    // Both turn starts belong to turn 1: input now steers it.
    auto receipt = runtime.ask<DeliverReceipt>([](auto reply) {
        return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "more", {},
                                std::move(reply)};
    });
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ(**receipt, (DeliverReceipt{DeliverDisposition::Steered, 0, 1}));
}

TEST(EventDispatchTest, AGoalCountsTheToolCallsAndTokensOfTheTurnsThatPursueIt) {
    struct Case {
        const char* name;
        std::function<void(GoalController&)> shape;
        bool cancellation_pending;
        std::size_t published;  // goal progress records: tokens always, a tool call only while paused
    };
    // A paused goal still counts while the turn it interrupted is being cancelled, and there the
    // tool call publishes a record of its own, which makes two. Paused with no cancellation
    // pending counts nothing, and an ended goal counts nothing even with one pending.
    const Case cases[] = {
        {"pursued", [](GoalController&) {}, false, 1},
        {"paused while the turn it interrupted stops",
         [](GoalController& goal) { goal::pause(goal, "paused", Clock::MonoTime{}); }, true, 2},
        {"paused", [](GoalController& goal) { goal::pause(goal, "paused", Clock::MonoTime{}); }, false, 0},
        {"ended", [](GoalController& goal) { goal::end_goal(goal, GoalOutcome::Cancelled, "x", Clock::MonoTime{}); },
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::testing::ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) {
            // The goal is created first and then shaped, so each case differs from a freshly
            // pursued goal only by what its function does.
            state.goal = goal::new_state(1, "keep the tests green", 0, 0, Clock::MonoTime{});
            c.shape(*state.goal);
            state.cancellation_pending = c.cancellation_pending;
        };
        ScriptedRuntime runtime(std::move(options));
        fe::Usage usage;
        usage.prompt_tokens = 100;
        usage.completion_tokens = 20;
        usage.cached_tokens = std::uint64_t{1} << 40;  // beyond 32 bits: counted as the most there can be
        ASSERT_TRUE(runtime.script->push(fe::ToolStarted{"call-1", "write_file", "{}"}));
        ASSERT_TRUE(runtime.script->push(usage));
        ASSERT_TRUE(runtime.script->push(fe::TextDelta{"after"}));
        std::vector<GoalProgress> goals;
        // Three pushed events are forwarded, plus the expected goal records. The text delta was
        // pushed last, so an unexpected record would take its place among the events read and show
        // up in the count below.
        for (const LiveEvent& event : dispatch_test_events(runtime, 3 + c.published)) {
            if (const auto* goal = std::get_if<live::GoalProgressChanged>(&event)) goals.push_back(*goal->progress);
        }
        ASSERT_EQ(goals.size(), c.published);
        if (goals.empty()) continue;
        // The last record holds the totals: one tool call, and 100 prompt plus 20 completion
        // tokens make 120. Cached tokens are reported apart and not added.
        EXPECT_EQ(goals.back().report.tool_calls, 1U);
        EXPECT_EQ(goals.back().report.tokens, 120U);
        ASSERT_TRUE(goals.back().report.usage);
        // 2^40 does not fit the 32-bit field, so it is held at 4294967295; plain truncation would
        // have given 0.
        EXPECT_EQ(goals.back().report.usage->cached, std::numeric_limits<std::uint32_t>::max());
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
