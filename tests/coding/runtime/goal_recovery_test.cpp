// Goal recovery: how a provider failure reads, the retry scheduled after a failed goal turn, and
// what the runtime does when a recovery wake-up arrives.
#include "coding/runtime/goal_recovery_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "coding/runtime/event_dispatch.hpp"
#include "coding/runtime/goal_continuation_prompt.hpp"
#include "coding/runtime/goal_provider_error.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "goal_loop_checks.hpp"
#include "support/recording_clock.hpp"
#include "support/scripted_engine.hpp"
#include "support/scripted_runtime.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime::goal_recovery_test_detail {
namespace {

namespace fe = harness::frontend;
using goal_loop_checks::goal_records;
using quorvel::testing::RecordingClock;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
using ProviderError = kernel::provider::ProviderError;

// Turn ends carry their stop reason as a plain byte, in HeldTurn::end_reason and
// live::TurnEnded::code, so the enum values are cast once here for the comparisons below.
constexpr std::uint8_t kProviderErrorCode = static_cast<std::uint8_t>(kernel::StopReason::ProviderError);
constexpr std::uint8_t kTimeoutCode = static_cast<std::uint8_t>(kernel::StopReason::Timeout);
constexpr std::uint8_t kRateLimitedCode = static_cast<std::uint8_t>(kernel::StopReason::RateLimited);
constexpr std::uint8_t kStoppedCode = static_cast<std::uint8_t>(kernel::StopReason::Stopped);
// Appears twice in a retry, as the goal's last_reason and as the reason inside the continuation
// prompt, so the expected prompts are built from it.
constexpr std::string_view kInProgress = "automatic goal recovery in progress";
constexpr std::string_view kBlocked = "automatic recovery blocked; resolve the runtime or pending policy first";
constexpr std::string_view kTimeSpent = "recovery time budget exhausted; goal retained";
// Expected when the recovery cannot be scheduled at all; kTimeSpent above is the text when the
// time runs out only at the wake-up.
constexpr std::string_view kProviderBudgetSpent =
    "provider recovery budget exhausted; goal retained; check provider/network and send a message to continue";
constexpr std::string_view kCondition = "the parser accepts every fixture";

BackoffJitter full_jitter() {
    // A constant draw makes the back-off exact: with 1'000 the first step comes out at its full 30
    // s, which the recorded sleeps and the published retry texts are compared against.
    return [](std::uint32_t) { return 1'000U; };
}

// An empty status stands for a request that got no HTTP answer, as in the transport row below.
// retryable is the back end's own opinion, which the classifier may overrule in both directions.
ProviderError request_failure(std::optional<std::uint16_t> status, bool retryable, std::string code = "",
                              std::optional<std::uint64_t> retry_after_ms = std::nullopt, std::string message = "") {
    ProviderError error;
    error.http_status = status;
    error.retryable = retryable;
    error.code = std::move(code);
    error.retry_after_ms = retry_after_ms;
    error.message = std::move(message);
    return error;
}

HeldTurn failed_turn(std::uint8_t code) {
    HeldTurn held;
    // The count of two default messages matters: the rig's evaluator hook records an evaluation
    // only when it is handed two messages. The three requests set below are looked for again in
    // the published turn end.
    held.messages = std::make_shared<const std::vector<kernel::Message>>(2);
    held.end_reason = code;
    held.totals.requests = 3;
    return held;
}

using goal_loop_checks::turn_ends;

// Keeps the order of sending and skips other engine commands, such as the transcript request that
// precedes a retry, so the size of the result is the number of continuations sent.
std::vector<std::string> continuation_texts(const quorvel::testing::EngineScript& script) {
    std::vector<std::string> texts;
    for (const EngineCommand& command : script.commands())
        if (const auto* input = std::get_if<fe::ContinuationInput>(&command)) texts.push_back(input->text);
    return texts;
}

// The wait is reported separately from the class: a spent quota with a wait of 5'000 ms is final
// and still yields 5 s, so a caller must look at the class before it uses the wait.
TEST(GoalRecoveryClassifier, OnlyFailuresALaterAttemptCanCureAreTransient) {
    struct Case {
        const char* name;
        ProviderError error;
        std::uint8_t expected;
        // Whole seconds, rounded up so that a retry does not come before the server's wait is
        // over: 1'001 ms gives 2, 30'000 ms gives 30.
        std::optional<std::uint64_t> retry_after_secs;
    };
    // The rows fix which sign wins. Status 400 or 401 makes a failure final even when it is marked
    // retryable, and so do the codes about quota, billing, auth, model or context; capitals in a
    // code make no difference. A 503 marked not retryable is final too, whereas
    // stream_idle_timeout is transient despite that mark, unless the status is 401.
    const std::vector<Case> cases = {
        {"overloaded server", request_failure(503, true), kProviderFailureTransient, std::nullopt},
        {"server wait rounded up", request_failure(500, true, "", 1'001), kProviderFailureTransient, 2},
        {"request timeout", request_failure(408, true), kProviderFailureTransient, std::nullopt},
        {"rate limit without a wait", request_failure(429, true), kProviderFailureTransient, std::nullopt},
        {"rate limit with a wait", request_failure(429, true, "rate_limited", 30'000), kProviderFailureTransient, 30},
        {"transport failure without status", request_failure(std::nullopt, true), kProviderFailureTransient,
         std::nullopt},
        {"server error the back end calls final", request_failure(503, false), kProviderFailureFinal, std::nullopt},
        {"bad request", request_failure(400, true), kProviderFailureFinal, std::nullopt},
        {"unauthorised", request_failure(401, true), kProviderFailureFinal, std::nullopt},
        {"quota by code", request_failure(429, true, "insufficient_quota", 5'000), kProviderFailureFinal, 5},
        {"billing by code in capitals", request_failure(503, true, "Billing_Hard_Limit"), kProviderFailureFinal,
         std::nullopt},
        {"auth by code", request_failure(std::nullopt, true, "invalid_auth_token"), kProviderFailureFinal,
         std::nullopt},
        {"missing model", request_failure(std::nullopt, true, "model_not_found"), kProviderFailureFinal,
         std::nullopt},
        {"context by code", request_failure(500, true, "context_length_exceeded"), kProviderFailureFinal,
         std::nullopt},
        {"quota by message alone", request_failure(429, true, "", std::nullopt, "429: Insufficient quota left"),
         kProviderFailureFinal, std::nullopt},
        {"stalled stream the back end will not retry itself", request_failure(std::nullopt, false, "stream_idle_timeout"),
         kProviderFailureTransient, std::nullopt},
        {"stalled stream of a refused request", request_failure(401, false, "stream_idle_timeout"),
         kProviderFailureFinal, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProviderFailureClass got = goal::classify_provider_error(c.error);
        EXPECT_EQ(got.value, c.expected);
        EXPECT_EQ(got.retry_after_secs, c.retry_after_secs);
    }
}

// A runtime state outside the task, for the entry points the goal's turn end calls.
struct StateBench {
    // The state is built from the runtime half of the channels while the front-end half stays in
    // the bench, where published() reads it. No runtime task runs here, so a test calls the entry
    // points itself.
    StateBench() : channels(new_runtime_channels()) {
        state.emplace(std::move(channels.runtime), async::make_unbounded_channel<WakeupRequest>().second);
        state->engine = std::make_unique<quorvel::testing::ScriptedEngine>(script);
        state->parts.emplace();
        // The state keeps a plain pointer to the clock. Members are destroyed in reverse order of
        // declaration, so the clock, declared before the state, is still there while the state
        // goes.
        state->clock = &clock;
        state->backoff_jitter = full_jitter();
    }

    void run(async::Task<void> task) { runtime.block_on(std::move(task)); }
    // Runs `work` on a runtime thread, where the task's handlers run.
    void on_runtime(std::function<void()> work) {
        // The body is handed over as a parameter and not as a capture: a coroutine keeps its
        // parameters in its own frame, whereas captures live in the lambda object and would tie
        // the coroutine to that object's lifetime.
        auto job = [](std::function<void()> body) -> async::Task<void> {
            body();
            co_return;
        };
        run(job(std::move(work)));
    }

    // Empties the queue without waiting, so a second call returns only what was published since
    // the first.
    std::vector<LiveEvent> published() {
        std::vector<LiveEvent> seen;
        while (auto event = channels.front_end.live_events.try_recv()) seen.push_back(std::move(*event));
        return seen;
    }

    // The reference points into state->goal and stays valid only while that goal is neither reset
    // nor replaced.
    GoalController& add_goal() {
        state->goal = goal::new_state(1, std::string(kCondition), 0, 0, clock.mono_now());
        return *state->goal;
    }

    std::shared_ptr<quorvel::testing::EngineScript> script = std::make_shared<quorvel::testing::EngineScript>();
    RecordingClock clock{/*sleeps_advance=*/true};
    async::Runtime runtime;
    RuntimeChannels channels;
    std::optional<RuntimeState> state;
};

// The class does not weigh the same for each end reason. ProviderError and RateLimited need a
// transient class; Timeout is recoverable unless the class is final, so a timeout that carries no
// provider failure still gets its retry. InternalError and Cancelled are refused even with a
// transient class.
TEST(GoalRecoveryEntry, AFailureIsRecoverableByItsEndReasonAndTheLastProviderClass) {
    struct Case {
        std::uint8_t end_code;
        std::uint8_t failure_class;
        bool recoverable;
    };
    const std::vector<Case> cases = {
        {kProviderErrorCode, kProviderFailureTransient, true},
        {kProviderErrorCode, kProviderFailureFinal, false},
        {kProviderErrorCode, kNoProviderFailure, false},
        {kRateLimitedCode, kProviderFailureTransient, true},
        {kRateLimitedCode, kNoProviderFailure, false},
        {kTimeoutCode, kNoProviderFailure, true},
        {kTimeoutCode, kProviderFailureTransient, true},
        {kTimeoutCode, kProviderFailureFinal, false},
        {static_cast<std::uint8_t>(kernel::StopReason::InternalError), kProviderFailureTransient, false},
        {static_cast<std::uint8_t>(kernel::StopReason::Cancelled), kProviderFailureTransient, false},
    };
    StateBench bench;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "end " << int(c.end_code) << " class " << int(c.failure_class));
        bench.state->provider_error_class = c.failure_class;
        EXPECT_EQ(goal_recovery::failure_recoverable(*bench.state, c.end_code), c.recoverable);
    }
}

// The failure a turn end carries sets the class and the server's wait; the next turn start clears both.
TEST(GoalRecoveryEntry, TheTurnEndSetsTheProviderClassAndTheNextTurnStartClearsIt) {
    StateBench bench;
    RuntimeState& state = *bench.state;
    bench.run(dispatch_kernel_event(state, fe::TurnStarted{1}));
    bench.run(dispatch_kernel_event(
        state, fe::TurnFinished{kernel::StopReason::RateLimited, 1, std::nullopt, request_failure(429, true, "", 2'500)}));
    EXPECT_EQ(state.provider_error_class, kProviderFailureTransient);
    // The 429 carries a wait of 2'500 ms, which is stored as 3 whole seconds.
    EXPECT_EQ(state.provider_retry_after_secs, std::optional<std::uint64_t>(3));

    bench.run(dispatch_kernel_event(state, fe::TurnStarted{2}));
    EXPECT_EQ(state.provider_error_class, kNoProviderFailure);
    EXPECT_EQ(state.provider_retry_after_secs, std::nullopt);

    bench.run(dispatch_kernel_event(
        state, fe::TurnFinished{kernel::StopReason::ProviderError, 2, std::nullopt, request_failure(401, false)}));
    EXPECT_EQ(state.provider_error_class, kProviderFailureFinal);

    // Without this start the final class of turn 2 would still be in place, and the check below
    // could not tell a leftover from a value set by turn 3.
    bench.run(dispatch_kernel_event(state, fe::TurnStarted{3}));
    bench.run(dispatch_kernel_event(state, fe::TurnFinished{kernel::StopReason::Timeout, 3, std::nullopt}));
    EXPECT_EQ(state.provider_error_class, kNoProviderFailure) << "a turn end without a failure sets nothing";
}

// The failed turn is held, the timer waits the server's longer wait and then wakes the runtime; the
// wake-up retries the goal with a new round.
TEST(GoalRecoveryEntry, AFailedGoalTurnIsHeldThenRetriedWhenItsTimerWakesTheRuntime) {
    StateBench bench;
    RuntimeState& state = *bench.state;
    GoalController& goal = bench.add_goal();
    state.provider_retry_after_secs = 45;  // longer than the first back-off step of 30 s
    bool held = false;
    bench.on_runtime([&] { held = goal_recovery::start_provider_recovery(state, failed_turn(kProviderErrorCode)); });
    ASSERT_TRUE(held);
    ASSERT_TRUE(state.held_turn);
    EXPECT_EQ(state.held_turn->end_reason, kProviderErrorCode);
    EXPECT_EQ(state.goal_timers_started, 1U);
    const std::vector<GoalProgress> scheduled = goal_records(bench.published());
    ASSERT_EQ(scheduled.size(), 1U);
    // The longer of the two waits is used: the server's 45 s against the 30 s step. Twelve is the
    // attempt limit of a goal whose recovery settings were left alone.
    EXPECT_EQ(scheduled[0].last_reason, "recovering Provider: attempt 1/12, retry in 45s");
    EXPECT_TRUE(scheduled[0].active);

    // The bench's clock returns from sleeps at once, so the 45 s cost no real time and the
    // patience only limits how long the wake-up may take to arrive.
    auto woke = bench.runtime.block_on(state.goal_feeds.wakeups.recv_for(quorvel::testing::kRuntimeTestPatience));
    ASSERT_TRUE(woke && *woke) << "the timer sent its wake-up";
    EXPECT_EQ(bench.clock.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(45)}));
    // A ticket names the runtime generation, the goal's serial and its recovery epoch, in that
    // order; a wake-up counts only while all three still match.
    EXPECT_EQ((**woke).ticket, (GoalTicket{state.generation, goal.serial, goal.recovery_generation}));

    bench.on_runtime([&] { goal_recovery::take_wakeup(state, **woke); });
    EXPECT_EQ(continuation_texts(*bench.script),
              (std::vector<std::string>{goal::continuation_prompt(kInProgress, kCondition)}));
    EXPECT_FALSE(state.held_turn) << "the retry is the next turn of the same run";
    EXPECT_TRUE(turn_ends(bench.published()).empty());
    // goal refers to the object inside the state, so it shows the counters after the wake-up: the
    // retry counts as one recovery and moves the round from 0 to 1.
    EXPECT_EQ(goal.provider_recoveries, 1U);
    EXPECT_EQ(goal.round, 1U);
}

// Both rows are refused before any wait: with max_attempts 0 there is no first attempt to make,
// and a server wait of 1'800 s does not fit the time allowed for recovery. The goal is then paused
// at its cap and kept, instead of being ended as failed.
TEST(GoalRecoveryEntry, ASpentProviderBudgetRetainsTheGoalAndLeavesNoTurnHeld) {
    struct Case {
        const char* name;
        std::uint32_t max_attempts;
        std::optional<std::uint64_t> retry_after_secs;
    };
    for (const Case& c : {Case{"no attempts allowed", 0, std::nullopt},
                          Case{"the server's wait outlasts the time budget", 12, 1'800}}) {
        SCOPED_TRACE(c.name);
        StateBench bench;
        RuntimeState& state = *bench.state;
        GoalController& goal = bench.add_goal();
        goal.recovery_settings.max_attempts = c.max_attempts;
        state.provider_retry_after_secs = c.retry_after_secs;
        bool held = true;
        bench.on_runtime([&] { held = goal_recovery::start_provider_recovery(state, failed_turn(kProviderErrorCode)); });
        EXPECT_FALSE(held);
        EXPECT_FALSE(state.held_turn);
        EXPECT_EQ(state.goal_timers_started, 0U);
        const std::vector<GoalProgress> progress = goal_records(bench.published());
        ASSERT_EQ(progress.size(), 1U);
        EXPECT_FALSE(progress[0].active);
        EXPECT_EQ(progress[0].phase, GoalPhase::PausedAtCap);
        EXPECT_EQ(progress[0].last_reason, kProviderBudgetSpent);
        ASSERT_TRUE(state.goal) << "a retained goal stays for the person";
        EXPECT_TRUE(state.goal->retained);
    }
}

// A goal whose failed turn is held and whose recovery of `kind` is scheduled, in a runtime task;
// the test sends the wake-ups.
struct RigSetup {
    // Also decides how the held turn ended: a provider recovery holds a turn that failed, an
    // evaluator recovery one that finished normally and still lacks its verdict.
    GoalRecoveryKind kind = GoalRecoveryKind::Provider;
    // Changes the prepared state (the wake-up ticket is read afterwards).
    std::function<void(RuntimeState&)> adjust;
    bool engine_refuses = false;
    // ProviderUnavailable starts the runtime without a ready kernel.
    RuntimePhase start_phase = RuntimePhase::Idle;
};

class RecoveryRig {
public:
    // The options come from a member function that runs while the rig itself is still under
    // construction, so the hooks made there may use only members declared above runtime.
    explicit RecoveryRig(RigSetup setup = {}) : runtime(options(std::move(setup))) {}

    // Sends the ticket read during preparation, whatever has happened since, so calling it again
    // after a retry delivers a wake-up with an old epoch.
    void wake() { wake_with(ticket); }
    // Goes straight to the wake-up feed, so no back-off has to pass. The result of the send is
    // dropped, since some tests wake a runtime that has already stopped.
    void wake_with(GoalTicket other) { (void)wakeups->try_send(GoalWakeup{other}); }

    // Everything published once the task has taken what was sent before, and the phase it settled in.
    std::vector<LiveEvent> settled_events() {
        // The phase is settled before the events are collected; the other way round, events from
        // requests still waiting to be handled would be missed.
        phase = turn_checks::settled_phase(runtime);
        return runtime.queued_events();
    }
    std::vector<GoalTicket> evaluations() {
        std::lock_guard lock(mutex_);
        return evaluations_;
    }

    RecordingClock clock{/*sleeps_advance=*/true};
    std::optional<async::Sender<GoalWakeup>> wakeups;
    GoalTicket ticket{};
    RuntimePhase phase = RuntimePhase::Idle;

private:
    ScriptedRuntimeOptions options(RigSetup setup) {
        ScriptedRuntimeOptions o;
        o.engine_refuses = setup.engine_refuses;
        o.start_phase = setup.start_phase;
        // setup is captured by value because the lambda lives on in the returned options after
        // this parameter is gone.
        o.prepare = [this, setup](RuntimeState& state) {
            state.clock = &clock;
            state.backoff_jitter = full_jitter();
            state.goal = goal::new_state(4, std::string(kCondition), 0, 0, clock.mono_now());
            // Puts the goal in the middle of a recovery by hand: the turn is held and the next
            // attempt is recorded in the goal, but no timer is started at this point.
            state.held_turn =
                failed_turn(setup.kind == GoalRecoveryKind::Provider ? kProviderErrorCode : kStoppedCode);
            (void)goal::schedule_recovery(*state.goal, setup.kind, std::nullopt, clock.mono_now(),
                                          state.backoff_jitter);
            state.goal_evaluator = [this](std::uint64_t epoch, const GoalController& goal,
                                          std::span<const kernel::Message> messages, async::Sender<EvaluatorOutcome>) {
                std::lock_guard lock(mutex_);
                // An evaluation over a conversation of another length is left out, so a count of
                // one also shows that the held turn's messages were passed on. No outcome is sent.
                if (messages.size() == 2) evaluations_.push_back({epoch, goal.serial, goal.recovery_generation});
            };
            // A case's change comes after the goal, the held turn and the recovery are in place,
            // so that it can take away any of them.
            if (setup.adjust) setup.adjust(state);
            wakeups = state.goal_feeds.wakeup_sender;
            // Read after the change so that the ticket matches the state the runtime starts with;
            // the case that resets the recovery is then dropped for lack of a pending attempt and
            // not for an old epoch. Without a goal the ticket keeps its zeros.
            if (state.goal) ticket = {state.generation, state.goal->serial, state.goal->recovery_generation};
        };
        return o;
    }

    std::mutex mutex_;
    std::vector<GoalTicket> evaluations_;

public:
    // Has to stay the last member. Building it runs the prepare hook, which uses the clock and
    // fills wakeups and ticket, so these must exist by then; on destruction the runtime goes
    // first, before the clock and the recorder that its hooks point to.
    ScriptedRuntime runtime;
};

TEST(GoalRecovery, AProviderWakeupSendsTheRecoveryContinuationAndCountsARecovery) {
    RecoveryRig rig;
    rig.wake();
    ASSERT_TRUE(rig.runtime.wait_for_engine_commands(1));
    EXPECT_EQ(continuation_texts(*rig.runtime.script),
              (std::vector<std::string>{goal::continuation_prompt(kInProgress, kCondition)}));
    const std::vector<LiveEvent> events = rig.settled_events();
    EXPECT_TRUE(turn_ends(events).empty()) << "the held turn goes on as the retry, without an end of its own";
    const std::vector<GoalProgress> progress = goal_records(events);
    ASSERT_FALSE(progress.empty());
    const GoalProgress& last = progress.back();
    EXPECT_TRUE(last.active);
    EXPECT_EQ(last.last_reason, kInProgress);
    EXPECT_EQ(last.round, 1U);
    EXPECT_EQ(last.report.provider_recoveries, 1U);
    ASSERT_TRUE(last.recovery) << "the person still sees which retry this is";
    EXPECT_EQ(last.recovery->kind, GoalRecoveryKind::Provider);
    EXPECT_EQ(last.recovery->attempt, 1U);
    EXPECT_EQ(last.recovery->max_attempts, 12U);

    rig.wake();  // the same ticket again: the attempt moved the goal's epoch on
    EXPECT_TRUE(rig.settled_events().empty());
    EXPECT_EQ(continuation_texts(*rig.runtime.script).size(), 1U);
}

// A quiesce and resume move the generation on: the timer started before would wake a runtime that
// drops it as stale, so the wait goes on under a timer of the new generation.
TEST(GoalRecovery, AGenerationChangeDuringTheWaitStartsTheTimerAgain) {
    // Marks the timer as already started for the current generation, although none is sleeping.
    // The runtime then has to notice by itself that the generation has moved on.
    RecoveryRig rig(RigSetup{GoalRecoveryKind::Provider,
                             [](RuntimeState& state) { state.goal_timer_generation = state.generation; }, false});
    // Sends a control request and waits for its reply; false covers both a refusal and no reply
    // within the test's patience.
    const auto control = [&](ControlKind kind) {
        auto [done, fired] = async::make_oneshot<bool>();
        (void)rig.runtime.front_end->control->try_send(ControlRequest{kind, std::move(done), nullptr});
        auto got = rig.runtime.runtime.block_on(fired.recv_for(quorvel::testing::kRuntimeTestPatience));
        return got && *got;
    };
    ASSERT_TRUE(control(ControlKind::Quiesce));
    (void)rig.settled_events();
    EXPECT_TRUE(rig.runtime.script->commands().empty()) << "nothing is retried while the runtime is held still";
    ASSERT_TRUE(control(ControlKind::Resume));
    // No wake() is sent before this: resuming starts a new timer, the clock lets its sleep return
    // at once, and its wake-up brings the retry.
    ASSERT_TRUE(rig.runtime.wait_for_engine_commands(1)) << "the held turn would wait for good";
    EXPECT_EQ(continuation_texts(*rig.runtime.script),
              (std::vector<std::string>{goal::continuation_prompt(kInProgress, kCondition)}));
    EXPECT_EQ(rig.clock.sleeps().size(), 1U) << "one timer for the rest of the wait";

    rig.wake();  // the overtaken timer's wake-up changes nothing
    EXPECT_TRUE(turn_ends(rig.settled_events()).empty());
    EXPECT_EQ(continuation_texts(*rig.runtime.script).size(), 1U);
}

TEST(GoalRecovery, AnEvaluatorWakeupAsksTheEvaluatorAgainOverTheHeldTurn) {
    RecoveryRig rig(RigSetup{GoalRecoveryKind::Evaluator, {}, false});
    rig.wake();
    const std::vector<LiveEvent> events = rig.settled_events();
    const std::vector<GoalTicket> evaluations = rig.evaluations();
    ASSERT_EQ(evaluations.size(), 1U) << "one evaluation over the held turn's two messages";
    // Index 0 is the runtime generation and 1 the goal's serial, which stay the same; only the
    // recovery epoch at index 2 goes up when the attempt begins.
    EXPECT_EQ(evaluations[0][0], rig.ticket[0]);
    EXPECT_EQ(evaluations[0][1], rig.ticket[1]);
    EXPECT_GT(evaluations[0][2], rig.ticket[2]) << "started for the goal's new epoch, so its verdict is current";
    EXPECT_TRUE(rig.runtime.script->commands().empty());
    EXPECT_TRUE(turn_ends(events).empty()) << "the turn stays held for the verdict";
    const std::vector<GoalProgress> progress = goal_records(events);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().last_reason, kInProgress);
    EXPECT_EQ(progress.back().report.evaluator_attempts, 1U);
    // Asking the evaluator again is an attempt, not a round: no new work was sent to the engine,
    // so the round stays at 0.
    EXPECT_EQ(progress.back().round, 0U);
    ASSERT_TRUE(progress.back().recovery);
    EXPECT_EQ(progress.back().recovery->kind, GoalRecoveryKind::Evaluator);
}

// The blocks are met at the wake-up, after the failed turn was held. Such a wake-up may not be
// dropped silently, or the turn would stay held; the runtime pauses the goal and then publishes
// the end that the turn had been waiting with.
TEST(GoalRecovery, ABlockedRecoveryRetainsTheGoalAndReleasesTheTurnWithItsOwnEnd) {
    struct Case {
        const char* name;
        // Empty for the unready kernel, where start_phase alone sets up the block.
        std::function<void(RuntimeState&)> block;
        RuntimePhase start_phase;
        // Phase the runtime settles in: with an intervention pending it is idle again, while the
        // other two blocks leave it stopped.
        RuntimePhase phase;
    };
    const std::vector<Case> cases = {
        {"a policy intervention waits",
         [](RuntimeState& state) {
             state.pending_intervention = kernel::session::Intervention{7, {}, {}};
         },
         RuntimePhase::Idle, RuntimePhase::Idle},
        {"the kernel is not ready", {}, RuntimePhase::ProviderUnavailable, RuntimePhase::Stopped},
        {"the runtime has stopped", [](RuntimeState& state) { state.stop_reason = "session store failed"; },
         RuntimePhase::Idle, RuntimePhase::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryRig rig(RigSetup{GoalRecoveryKind::Provider, c.block, false, c.start_phase});
        rig.wake();
        const std::vector<LiveEvent> events = rig.settled_events();
        EXPECT_EQ(goal_loop_checks::progress_order(events), (std::vector<std::string>{"goal", "end"}));
        const std::vector<GoalProgress> progress = goal_records(events);
        ASSERT_EQ(progress.size(), 1U);
        EXPECT_FALSE(progress[0].active);
        EXPECT_EQ(progress[0].phase, GoalPhase::PausedAtCap);
        EXPECT_EQ(progress[0].last_reason, kBlocked);
        const std::vector<live::TurnEnded> ends = turn_ends(events);
        ASSERT_EQ(ends.size(), 1U);
        EXPECT_EQ(ends[0].code, kProviderErrorCode);
        // Comes from the totals stored in the held turn, so the delayed end reports the failed
        // turn's own figures.
        EXPECT_EQ(ends[0].totals.requests, 3U);
        EXPECT_EQ(rig.phase, c.phase);
        EXPECT_TRUE(rig.runtime.script->commands().empty());
    }
}

// A spent budget at the wake-up: the goal waits for the person and the held turn ends with its own end.
TEST(GoalRecovery, ASpentBudgetAtTheWakeupEndsTheHeldTurnAndKeepsTheGoal) {
    struct Case {
        const char* name;
        std::function<void(RuntimeState&)> setup;
        // Time that passes between scheduling and the wake-up. The time budget is used up after
        // 1'800 s and the 5 s deadline has passed after 6 s; the round budget needs no time, as
        // round 2 of 2 is already reached.
        std::chrono::seconds later;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the recovery's time budget", {}, std::chrono::seconds(1'800), std::string(kTimeSpent)},
        {"the round budget",
         [](RuntimeState& state) {
             state.goal->max_rounds = 2;
             state.goal->round = 2;
         },
         std::chrono::seconds(0), "已达轮数预算（2 轮）· 继续对话即推进"},
        {"the goal's deadline",
         [](RuntimeState& state) { state.goal->deadline = state.clock->mono_now() + std::chrono::seconds(5); },
         std::chrono::seconds(6), "已达时间上限 · 继续对话即推进"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryRig rig(RigSetup{GoalRecoveryKind::Provider, c.setup, false});
        // The rig's clock moves forward on a sleep instead of waiting, and it must do so before
        // the wake-up, when the budgets are compared.
        rig.clock.sleep_for(c.later);
        rig.wake();
        const std::vector<LiveEvent> events = rig.settled_events();
        EXPECT_EQ(goal_loop_checks::progress_order(events), (std::vector<std::string>{"goal", "end"}));
        const std::vector<GoalProgress> progress = goal_records(events);
        ASSERT_EQ(progress.size(), 1U);
        EXPECT_FALSE(progress[0].active);
        EXPECT_EQ(progress[0].phase, GoalPhase::PausedAtCap);
        EXPECT_EQ(progress[0].last_reason, c.reason);
        EXPECT_EQ(progress[0].report.provider_recoveries, 0U) << "no attempt ran";
        const std::vector<live::TurnEnded> ends = turn_ends(events);
        ASSERT_EQ(ends.size(), 1U);
        EXPECT_EQ(ends[0].code, kProviderErrorCode);
        EXPECT_EQ(rig.phase, RuntimePhase::Idle);
        EXPECT_TRUE(rig.runtime.script->commands().empty());
    }
}

// A wake-up counts only if its ticket names the current generation, goal and epoch and there is
// still an active goal with a held turn and a pending recovery. Each row breaks one of these, and
// the runtime must then do nothing visible: no event and no engine command.
TEST(GoalRecovery, StaleWakeupsAreIgnored) {
    struct Case {
        const char* name;
        std::function<void(RuntimeState&)> setup;
        std::function<GoalTicket(GoalTicket)> ticket;
    };
    // For the rows that change the state and leave the ticket as it is, which show that a matching
    // ticket alone is not enough.
    const auto same = [](GoalTicket t) { return t; };
    const std::vector<Case> cases = {
        {"an older epoch", {}, [](GoalTicket t) { return GoalTicket{t[0], t[1], t[2] - 1}; }},
        {"another runtime generation", {}, [](GoalTicket t) { return GoalTicket{t[0] + 1, t[1], t[2]}; }},
        {"another goal", {}, [](GoalTicket t) { return GoalTicket{t[0], t[1] + 1, t[2]}; }},
        {"no turn held", [](RuntimeState& state) { state.held_turn.reset(); }, same},
        {"no recovery pending",
         [](RuntimeState& state) { goal::reset_recovery(*state.goal, state.clock->mono_now()); }, same},
        {"the goal is no longer active", [](RuntimeState& state) { state.goal->active = false; }, same},
        {"no goal", [](RuntimeState& state) { state.goal.reset(); }, same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryRig rig(RigSetup{GoalRecoveryKind::Provider, c.setup, false});
        rig.wake_with(c.ticket(rig.ticket));
        EXPECT_TRUE(rig.settled_events().empty());
        EXPECT_TRUE(rig.runtime.script->commands().empty());
        EXPECT_EQ(rig.phase, RuntimePhase::Idle);
    }
}

TEST(GoalRecovery, AProviderAttemptTheKernelCannotTakeFailsTheGoalAndStopsTheRuntime) {
    RecoveryRig rig(RigSetup{GoalRecoveryKind::Provider, {}, /*engine_refuses=*/true});
    rig.wake();
    const std::vector<LiveEvent> events = rig.settled_events();
    const std::vector<GoalProgress> progress = goal_records(events);
    ASSERT_FALSE(progress.empty());
    // Only the last record is checked, because records before it may show the attempt beginning
    // before the engine refused it.
    EXPECT_EQ(progress.back().terminal, GoalOutcome::Failed);
    EXPECT_EQ(progress.back().phase, GoalPhase::Ended);
    EXPECT_EQ(progress.back().last_reason, "continuation dispatch failed");
    const std::vector<live::TurnEnded> ends = turn_ends(events);
    ASSERT_EQ(ends.size(), 1U);
    // The turn keeps the end reason it was held with; the refused retry shows in the goal's reason
    // and in the stopped runtime.
    EXPECT_EQ(ends[0].code, kProviderErrorCode);
    EXPECT_EQ(rig.phase, RuntimePhase::Stopped);

    rig.wake();  // the goal is gone: nothing more happens
    EXPECT_TRUE(rig.settled_events().empty());
}

// Whatever the person does while the failed turn waits for its retry ends that turn once; the
// wake-up that comes after finds nothing to retry.
TEST(GoalRecovery, AWakeupAfterThePersonActedRetriesNothing) {
    struct Case {
        const char* name;
        std::function<bool(ScriptedRuntime&)> act;
    };
    const std::vector<Case> cases = {
        {"stop",
         [](ScriptedRuntime& runtime) {
             auto answer = runtime.ask<void>([](Reply<void> reply) { return command::Stop{0, std::move(reply)}; });
             return answer && *answer;
         }},
        {"goal clear", [](ScriptedRuntime& runtime) { return bool(goal_loop_checks::clear_goal(runtime)); }},
        {"goal pause", [](ScriptedRuntime& runtime) { return bool(goal_loop_checks::pause_goal(runtime)); }},
        {"a message", [](ScriptedRuntime& runtime) { return bool(goal_loop_checks::answer_of_receipt(runtime, "hold on")); }},
    };
    for (const GoalRecoveryKind kind : {GoalRecoveryKind::Provider, GoalRecoveryKind::Evaluator}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << goal_recovery_kind_name(kind) << ", " << c.name);
            RecoveryRig rig(RigSetup{kind, [](RuntimeState& state) {
                                         // Gives the held turn a number and makes it the active
                                         // one, so that the person's act has a turn to end.
                                         state.turn_counter = 1;
                                         state.active_turn = 1;
                                     }});
            ASSERT_TRUE(c.act(rig.runtime));
            // Collecting the events here also empties the queue, so the checks after the wake-ups
            // see only what the wake-ups caused.
            std::vector<LiveEvent> events = rig.settled_events();
            EXPECT_EQ(turn_ends(events).size(), 1U) << "the held turn ends with the person's act";
            rig.wake();
            rig.wake();
            events = rig.settled_events();
            EXPECT_TRUE(turn_ends(events).empty());
            EXPECT_TRUE(goal_records(events).empty());
            EXPECT_TRUE(continuation_texts(*rig.runtime.script).empty());
            EXPECT_TRUE(rig.evaluations().empty());
        }
    }
}

// A handler that throws while the failed turn waits for its retry ends that turn with the fault;
// the wake-up that follows finds no turn to end a second time.
TEST(GoalRecovery, AHandlerFaultDuringTheWaitEndsTheHeldTurnOnce) {
    for (const GoalRecoveryKind kind : {GoalRecoveryKind::Provider, GoalRecoveryKind::Evaluator}) {
        SCOPED_TRACE(goal_recovery_kind_name(kind));
        RecoveryRig rig(RigSetup{kind, [](RuntimeState& state) {
                                     state.turn_counter = 1;
                                     state.active_turn = 1;
                                 }});
        // Only Compact throws, so the fault comes from a command that has nothing to do with the
        // recovery.
        rig.runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript&) {
            if (std::holds_alternative<fe::Compact>(command)) throw std::runtime_error("engine pipe broke");
        };
        // Leads to the Compact command on which the hook above throws; the test does not wait for
        // an answer and reads the effect from the events.
        rig.runtime.send_unanswered(command::ContextRequest{rig.runtime.generation(), "compact"});
        std::vector<LiveEvent> events = rig.settled_events();
        ASSERT_EQ(turn_ends(events).size(), 1U) << "the fault ends the held turn";
        EXPECT_EQ(rig.phase, RuntimePhase::Stopped);

        rig.wake();
        events = rig.settled_events();
        EXPECT_TRUE(turn_ends(events).empty()) << "the turn has ended already";
        EXPECT_TRUE(rig.evaluations().empty());
        EXPECT_TRUE(continuation_texts(*rig.runtime.script).empty());
    }
}

// The goal outlives a released runtime only in its checkpoint: its recovery timer and any
// evaluation still running end with the task rather than sleeping or spending on for nobody.
TEST(GoalRecovery, ReleasingTheRuntimeEndsTheGoalsPendingWork) {
    for (const GoalRecoveryKind kind : {GoalRecoveryKind::Provider, GoalRecoveryKind::Evaluator}) {
        SCOPED_TRACE(goal_recovery_kind_name(kind));
        std::optional<async::CancelToken> pending;
        // The token is copied out while the state is being prepared, as the test cannot reach the
        // state once the runtime owns it. The copy shares the cancellation of the goal's own
        // token, which makes the cancelling visible from outside.
        RecoveryRig rig(RigSetup{kind, [&](RuntimeState& state) { pending = state.goal->recovery_token; }, false});
        ASSERT_TRUE(pending);
        (void)rig.settled_events();
        EXPECT_FALSE(pending->is_cancelled());
        rig.runtime.send_unanswered(command::Release{rig.runtime.generation()});
        ASSERT_NE(rig.runtime.wait_ended().state, kLifecycleRunning);
        EXPECT_TRUE(pending->is_cancelled());
    }
}

// A goal started by its command in a runtime task over a scripted engine: every prompt or
// continuation starts a turn, every snapshot command answers with a short conversation, and the
// test ends each turn. Back-off sleeps return at once and are recorded.
class GoalTurnRig {
public:
    GoalTurnRig() : runtime(options()) {
        runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            // Starts a turn but does not end it; the runtime waits until the test calls end_turn.
            // Each turn has id 1, which end_turn uses too.
            if (std::holds_alternative<fe::Prompt>(command) || std::holds_alternative<fe::ContinuationInput>(command)) {
                script.push(fe::TurnStarted{1});
            } else if (std::holds_alternative<fe::Transcript>(command)) {
                // A held turn gets its conversation from this snapshot, so the runtime asks for it
                // after the turn's end and before the retry.
                fe::TranscriptSnapshot snapshot;
                snapshot.transcript.messages = std::vector<kernel::Message>(2);
                snapshot.transcript.messages[0].role = kernel::Role::User;
                snapshot.transcript.messages[0].text = std::string(kCondition);
                snapshot.transcript.messages[1].role = kernel::Role::Assistant;
                snapshot.transcript.messages[1].text = "round done";
                script.push(std::move(snapshot));
            }
        };
    }

    // The goal's first round runs in the engine.
    bool start() {
        // False either when the command is refused or when no engine command follows; without the
        // wait below, an end_turn could reach the runtime before the round had been sent.
        if (!goal_loop_checks::start_goal(runtime, std::string(kCondition))) return false;
        return runtime.wait_for_engine_commands(1);
    }
    void end_turn(kernel::StopReason reason, std::optional<ProviderError> failure = std::nullopt) {
        (void)runtime.script->push(fe::TurnFinished{reason, 1, std::nullopt, std::move(failure)});
    }
    std::vector<GoalTicket> evaluations() {
        std::lock_guard lock(mutex_);
        return evaluations_;
    }
    // Waits until the evaluator was asked `count` times; false when it never was.
    bool wait_for_evaluations(std::size_t count) {
        // Measured with the real clock, since the rig's own clock jumps ahead on a sleep and would
        // not limit the real waiting time.
        const auto give_up = std::chrono::steady_clock::now() + quorvel::testing::kRuntimeTestPatience;
        while (evaluations().size() < count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            runtime.runtime.block_on(async::sleep_for(std::chrono::milliseconds(2)));
        }
        return true;
    }
    // Needs at least one recorded evaluation, because back() on an empty vector is undefined; a
    // test waits for one first.
    void answer(EvaluatorVerdict verdict) {
        EvaluatorOutcome outcome;
        outcome.verdict = std::move(verdict);
        // The verdict carries the ticket of the latest evaluation, so the runtime takes it as
        // current. evaluations() locks the mutex itself and has to be called before the lock
        // below, as std::mutex is not recursive.
        outcome.ticket = evaluations().back();
        outcome.attempts = 1;
        std::lock_guard lock(mutex_);
        (void)outcomes_->try_send(std::move(outcome));
    }
    // Everything published up to the next turn end, and what the task published right after it.
    std::vector<LiveEvent> events_through_turn_end() {
        std::vector<LiveEvent> seen = runtime.events_through(live_event_tag(LiveEvent(live::TurnEnded{})));
        phase = turn_checks::settled_phase(runtime);
        for (LiveEvent& event : runtime.queued_events()) seen.push_back(std::move(event));
        return seen;
    }

    RecordingClock clock{/*sleeps_advance=*/true};
    RuntimePhase phase = RuntimePhase::Idle;

private:
    ScriptedRuntimeOptions options() {
        ScriptedRuntimeOptions o;
        o.prepare = [this](RuntimeState& state) {
            state.clock = &clock;
            state.backoff_jitter = full_jitter();
            state.config.goal_rounds_pinned = true;
            // Only notes the ticket; the verdict is sent later by answer(), through the sender
            // kept below.
            state.goal_evaluator = [this](std::uint64_t epoch, const GoalController& goal,
                                          std::span<const kernel::Message>, async::Sender<EvaluatorOutcome>) {
                std::lock_guard lock(mutex_);
                evaluations_.push_back({epoch, goal.serial, goal.recovery_generation});
            };
            outcomes_ = state.goal_feeds.verdict_sender;
        };
        return o;
    }

    std::mutex mutex_;
    std::vector<GoalTicket> evaluations_;
    std::optional<async::Sender<EvaluatorOutcome>> outcomes_;

public:
    // Last for the same reason as in RecoveryRig: the prepare hook fills outcomes_ and the
    // evaluator hook uses the mutex, so both must exist before the runtime and outlive it.
    ScriptedRuntime runtime;
};

// A goal turn that failed in a way a retry may cure is held through the back-off; its wake-up
// retries the goal with the recovery prompt as the next turn of the same run, whose end is judged.
TEST(GoalRecoveryThroughTheTask, ATransientFailureIsRetriedAndTheRetriedRoundIsJudged) {
    struct Case {
        const char* name;
        kernel::StopReason end;
        std::optional<ProviderError> failure;
        // Expected back-off. A server wait of 44'500 ms is rounded up to 45 s and beats the 30 s
        // step; without a server wait the 30 s apply.
        std::chrono::seconds wait;
    };
    const std::vector<Case> cases = {
        {"an overloaded server", kernel::StopReason::ProviderError, request_failure(503, true), std::chrono::seconds(30)},
        {"a rate limit with the server's wait", kernel::StopReason::RateLimited,
         request_failure(429, true, "rate_limited", 44'500), std::chrono::seconds(45)},
        {"a stalled stream", kernel::StopReason::Timeout, request_failure(std::nullopt, true, "stream_idle_timeout"),
         std::chrono::seconds(30)},
        {"a timeout without a request failure", kernel::StopReason::Timeout, std::nullopt, std::chrono::seconds(30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GoalTurnRig rig;
        ASSERT_TRUE(rig.start());
        rig.end_turn(c.end, c.failure);
        // The failed turn's snapshot, then the retry.
        ASSERT_TRUE(rig.runtime.wait_for_engine_commands(3));
        // Index 0 is the goal's first round and 1 the transcript request for the held turn, so the
        // retry is the third command.
        ASSERT_TRUE(std::holds_alternative<fe::ContinuationInput>(rig.runtime.script->commands()[2]));
        EXPECT_EQ(continuation_texts(*rig.runtime.script),
                  (std::vector<std::string>{goal::continuation_prompt(kInProgress, kCondition)}));
        EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::milliseconds>{c.wait}));
        EXPECT_TRUE(rig.evaluations().empty()) << "the failed round is not judged";

        rig.end_turn(kernel::StopReason::Stopped);
        ASSERT_TRUE(rig.wait_for_evaluations(1)) << "the retried round goes to the evaluator";
        // Events up to the verdict are set aside first and joined with the later ones, so the
        // checks below see them in the order of publishing.
        const std::vector<LiveEvent> before = rig.runtime.queued_events();
        EXPECT_EQ(rig.evaluations().size(), 1U);
        rig.answer(EvaluatorVerdict::met("every fixture parses"));
        std::vector<LiveEvent> events = before;
        for (LiveEvent& event : rig.events_through_turn_end()) events.push_back(std::move(event));

        const std::vector<GoalProgress> progress = goal_records(events);
        std::vector<std::optional<std::string>> reasons;
        for (const GoalProgress& p : progress) reasons.push_back(p.last_reason);
        const std::string scheduled = "recovering Provider: attempt 1/12, retry in " + std::to_string(c.wait.count()) + "s";
        // Looks for the text anywhere in the list, since other records may lie between the
        // scheduling and the retry.
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), scheduled), reasons.end());
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), std::string(kInProgress)), reasons.end());
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().terminal, GoalOutcome::Met);
        // The count rises with the retry and not with the opening turn, so it reads 1 after two
        // engine turns.
        EXPECT_EQ(progress.back().round, 1U);
        EXPECT_EQ(progress.back().report.provider_recoveries, 1U);
        const std::vector<live::TurnEnded> ends = turn_ends(events);
        ASSERT_EQ(ends.size(), 1U) << "the failed turn went on as the retry, without an end of its own";
        // The single end carries the retried turn's reason, Stopped; the first failure's code is
        // not published as a turn end.
        EXPECT_EQ(ends[0].code, kStoppedCode);
        EXPECT_EQ(rig.phase, RuntimePhase::Idle);
    }
}

// A failure no retry cures ends the goal at the turn's end: no back-off, no retry.
TEST(GoalRecoveryThroughTheTask, AFinalFailureEndsTheGoalWithTheTurnsEndReason) {
    struct Case {
        const char* name;
        kernel::StopReason end;
        ProviderError failure;
        // Built from the stop reason's name and not from the provider's message: the balance row
        // still reads "ended: RateLimited".
        std::string reason;
    };
    // A 429 is otherwise worth a retry; the second row is final through its code and the third
    // through the words of its message. The 5'000 ms wait of the quota row must not start a
    // back-off.
    const std::vector<Case> cases = {
        {"unauthorised", kernel::StopReason::ProviderError, request_failure(401, false), "ended: ProviderError"},
        {"a spent quota", kernel::StopReason::RateLimited, request_failure(429, true, "insufficient_quota", 5'000),
         "ended: RateLimited"},
        {"a spent balance only the text tells", kernel::StopReason::RateLimited,
         request_failure(429, true, "", std::nullopt, "HTTP 429: Insufficient balance"), "ended: RateLimited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GoalTurnRig rig;
        ASSERT_TRUE(rig.start());
        rig.end_turn(c.end, c.failure);
        // Waiting for the turn's end gives the later checks for no sleep, no retry and no
        // evaluation their meaning, as the runtime has finished with the failure by then.
        const std::vector<LiveEvent> events = rig.events_through_turn_end();
        const std::vector<GoalProgress> progress = goal_records(events);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().terminal, GoalOutcome::Failed);
        EXPECT_EQ(progress.back().phase, GoalPhase::Ended);
        EXPECT_EQ(progress.back().last_reason, c.reason);
        const std::vector<live::TurnEnded> ends = turn_ends(events);
        ASSERT_EQ(ends.size(), 1U);
        EXPECT_EQ(ends[0].code, static_cast<std::uint8_t>(c.end));
        EXPECT_EQ(rig.phase, RuntimePhase::Idle);
        EXPECT_TRUE(rig.clock.sleeps().empty());
        EXPECT_TRUE(continuation_texts(*rig.runtime.script).empty());
        EXPECT_TRUE(rig.evaluations().empty());
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime::goal_recovery_test_detail
