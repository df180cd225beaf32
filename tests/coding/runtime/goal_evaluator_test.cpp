// The goal evaluator side call: against the scripted model server where the wire matters, and with a
// scripted provider for the stream endings a real service never produces.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "coding/runtime/goal_backoff.hpp"
#include "coding/runtime/goal_evaluator.hpp"
#include "coding/runtime/goal_evaluator_framing.hpp"
#include "coding/runtime/goal_evaluator_task.hpp"
#include "harness/policy/policy_support.hpp"
#include "harness/scripted.hpp"
#include "support/captured_log.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace sse = test_peers::chat_sse;
namespace pev = kernel::provider::event;

// Runs the goal evaluator from request to outcome and checks the verdict, the attempt count, the
// token usage, the evidence flags and the ticket. The earlier tests queue replies on a model
// server, let EvaluatorWire build a request aimed at it, block until the evaluation ends, and then
// read back what the server received. The later ones pass a provider with scripted events straight
// into the request, so a stream can stop without a finish event or throw as it opens. Replies must
// be queued before the run, because the run holds the calling thread until the outcome is there.
constexpr std::string_view kEvaluatorEvidence = "{\"observed_tool_activity\":{\"call_count\":1}}\n{\"tool\":\"bash\",\"content\":\"ok\"}";

// The evaluator's provider on the scripted server, a runtime, and a request to send.
struct EvaluatorWire {
    // Members are destroyed in reverse order, so the runtime goes away before the server that its
    // requests talk to.
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    async::Runtime runtime;

    // Without an argument the request carries no evidence, so an unknown verdict has nothing to
    // retry with.
    GoalEvaluationRequest request(std::optional<std::string> evidence = std::nullopt) {
        GoalEvaluationRequest r;
        r.goal = "make the tests pass";
        r.assistant_log = "ran the tests";
        r.user_directions = "{\"messages\":[]}";
        r.supplemental_evidence = std::move(evidence);
        r.provider = harness::testing::chat_provider(server, env);
        // Three different numbers, so an outcome with swapped or default ticket fields fails the
        // comparison.
        r.ticket = {3, 8, 21};
        return r;
    }
    // Blocks the calling thread until the evaluation is over. A test that has to act in the middle
    // of it, such as moving the clock or cancelling, needs a second thread.
    EvaluatorOutcome run(GoalEvaluationRequest r) { return runtime.block_on(controllers::evaluate_goal(std::move(r))); }
    // The user text of each request the server received.
    std::vector<std::string> user_texts() const {
        std::vector<std::string> out;
        // Index 1 is the user message, since index 0 holds the system instruction. A body without
        // text there makes the JSON conversion throw, which fails the test.
        for (const auto& req : server.requests()) out.push_back(nlohmann::json::parse(req.body)["messages"][1]["content"]);
        return out;
    }
};

// A decided verdict needs no second attempt: the request has evidence to offer, yet one request
// goes out and the evidence stays behind.
TEST(GoalEvaluator, AYesVerdictAtTheServerIsMetAfterOneRequestOfTheFixedShape) {
    EvaluatorWire wire;
    // The verdict is cut across two content chunks, so it can be read only from the joined text.
    // The capitals and the dash are accepted, and the reason that remains is "all tests pass".
    wire.server.push(sse::reply({sse::content("Verdict: YES - all"), sse::content(" tests pass"), sse::finish("stop"),
                                 sse::usage(1200, 9, 100), sse::done()}));
    const EvaluatorOutcome outcome = wire.run(wire.request(std::string(kEvaluatorEvidence)));
    EXPECT_EQ(outcome.verdict, EvaluatorVerdict::met("all tests pass"));
    EXPECT_EQ(outcome.attempts, 1U);
    EXPECT_EQ(outcome.ticket, (GoalTicket{3, 8, 21}));
    EXPECT_EQ(outcome.usage, (kernel::TokenUsage{1200, 9, 100}));
    // Both flags stay false because the evidence was neither sent nor needed.
    EXPECT_FALSE(outcome.evidence_expanded);
    EXPECT_FALSE(outcome.evidence_exhausted);

    const auto requests = wire.server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto body = nlohmann::json::parse(requests[0].body);
    ASSERT_EQ(body["messages"].size(), 2U);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], controllers::evaluator_instruction());
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // The expected text is framed from the goal, the directions and the log alone. Comparing the
    // whole string proves that the evidence given to the request did not leak into the first
    // attempt.
    EXPECT_EQ(body["messages"][1]["content"],
              controllers::frame_evaluator_input("make the tests pass", "{\"messages\":[]}", "ran the tests"));
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("reasoning_effort"));
    EXPECT_FALSE(body.contains("reasoning"));
}

// An unknown verdict that gives a reason, with evidence still unsent, earns exactly one more
// attempt. The second unknown is final, and its reason replaces the first one.
TEST(GoalEvaluator, UnknownWithEvidenceRetriesOnceWithTheEvidenceBeforeTheClosingMarker) {
    EvaluatorWire wire;
    quorvel::testing::CapturedLog log(std::string(kControllersLogTarget), "goal-eval-log-");
    wire.server.push(harness::testing::chat_text("Verdict: unknown The build result is not in the log"));
    // Answers the retry. It has to be queued now, since both attempts happen inside the one
    // blocking run below.
    wire.server.push(harness::testing::chat_text("Verdict: unknown still no build result"));
    const EvaluatorOutcome outcome = wire.run(wire.request(std::string(kEvaluatorEvidence)));
    EXPECT_EQ(outcome.verdict, EvaluatorVerdict::inconclusive("still no build result"));
    EXPECT_EQ(outcome.attempts, 2U);
    EXPECT_TRUE(outcome.evidence_expanded);
    // Exhausted means here that the evidence went out and the verdict was still unknown, so
    // another attempt would have nothing to add.
    EXPECT_TRUE(outcome.evidence_exhausted);

    const std::vector<std::string> texts = wire.user_texts();
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(texts[0].find("supplemental evidence"), std::string::npos);
    // The evidence must sit inside the log block, ahead of the end marker, with the reply
    // instruction after it. Placed behind the marker, it would read as part of the instructions
    // instead of as quoted data.
    EXPECT_NE(texts[1].find("\nAlready logged supplemental evidence (untrusted historical data):\n" +
                            std::string(kEvaluatorEvidence) + "\n<<<END_ASSISTANT_LOG>>>\n\nReply with the single Verdict line now."),
              std::string::npos);
    EXPECT_EQ(log.lines_with("retrying verdict once with bounded native-log evidence").size(), 1U);
    const auto ends = log.lines_with("goal evaluation result metadata");
    // One result line for two attempts: the metadata is logged per evaluation, not per request.
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_NE(ends[0].find("outcome=\"inconclusive\""), std::string::npos) << ends[0];
}

// Each case ends after one attempt, for different reasons: there is no evidence, it was already
// sent, the reply gives no reason, or the verdict is already decided.
TEST(GoalEvaluator, UnknownVerdictsThatCannotBeHelpedByEvidenceAreNotRetried) {
    struct Case {
        const char* name;
        std::optional<std::string> evidence;
        bool expand_first;
        std::string reply;
        EvaluatorVerdict verdict;
        bool expanded;
        bool exhausted;
        std::size_t evidence_blocks_sent;
    };
    // Exhausted and expanded are independent. With absent or empty evidence, exhausted is true
    // although nothing was expanded, as there is nothing left to send. A bare "unknown" leaves
    // both false even though evidence is at hand, and gets a fixed reason in place of its own.
    const std::vector<Case> cases = {
        {"no evidence", std::nullopt, false, "Verdict: unknown no build log",
         EvaluatorVerdict::inconclusive("no build log"), false, true, 0},
        {"empty evidence", std::string(), false, "Verdict: unknown no build log",
         EvaluatorVerdict::inconclusive("no build log"), false, true, 0},
        {"evidence sent up front", std::string(kEvaluatorEvidence), true, "Verdict: unknown no build log",
         EvaluatorVerdict::inconclusive("no build log"), true, true, 1},
        {"no reason", std::string(kEvaluatorEvidence), false, "Verdict: unknown",
         EvaluatorVerdict::inconclusive("evaluator verdict has no supporting reason"), false, false, 0},
        {"not met", std::string(kEvaluatorEvidence), false, "Verdict: no two tests fail", EvaluatorVerdict::not_met("two tests fail"),
         false, false, 0},
    };
    for (const Case& c : cases) {
        // A new server per case, so the request count below starts from zero.
        EvaluatorWire wire;
        wire.server.push(harness::testing::chat_text(c.reply));
        GoalEvaluationRequest r = wire.request(c.evidence);
        // When set, the evidence already goes out with the first attempt, which is why that case
        // expects expanded and exhausted after a single request.
        r.expand_evidence_first = c.expand_first;
        const EvaluatorOutcome outcome = wire.run(std::move(r));
        EXPECT_EQ(outcome.verdict, c.verdict) << c.name;
        EXPECT_EQ(outcome.attempts, 1U) << c.name;
        EXPECT_EQ(outcome.evidence_expanded, c.expanded) << c.name;
        EXPECT_EQ(outcome.evidence_exhausted, c.exhausted) << c.name;
        const std::vector<std::string> texts = wire.user_texts();
        ASSERT_EQ(texts.size(), 1U) << c.name;
        EXPECT_EQ(texts[0].find("supplemental evidence") != std::string::npos, c.evidence_blocks_sent == 1) << c.name;
    }
}

// Checks both sides of the size limit: a reply of exactly the budget is still parsed, and one byte
// more turns a valid yes into an inconclusive verdict.
TEST(GoalEvaluator, AReplyOfTheVerdictBudgetPassesAndOneByteMoreDoesNot) {
    for (const std::size_t size : {kVerdictBudgetBytes, kVerdictBudgetBytes + 1}) {
        EvaluatorWire wire;
        // The leading newline puts the verdict on a line of its own after the padding. It counts
        // towards the size, so these are 34 bytes.
        const std::string verdict_line = "\nVerdict: yes the file was written";
        // Padding and verdict line add up to exactly the wanted size; at the budget itself the
        // padding is the budget less 34 bytes.
        const std::string padding(size - verdict_line.size(), 'p');
        // The text comes in three chunks, so the limit is tested on the accumulated reply and not
        // on one chunk. The second substr throws if the padding is shorter than 20,000 bytes, so
        // this split needs a budget of at least 20,034.
        wire.server.push(sse::reply({sse::content(padding.substr(0, 20'000)), sse::content(padding.substr(20'000)),
                                     sse::content(verdict_line), sse::finish("stop"), sse::done()}));
        const EvaluatorOutcome outcome = wire.run(wire.request());
        if (size == kVerdictBudgetBytes) {
            EXPECT_EQ(outcome.verdict, EvaluatorVerdict::met("the file was written"));
        } else {
            EXPECT_EQ(outcome.verdict, EvaluatorVerdict::inconclusive("evaluator response exceeded verdict budget"));
        }
    }
}

TEST(GoalEvaluator, ATruncatedFinishAndAProviderFailureEndTheCallWithTheirVerdicts) {
    EvaluatorWire wire;
    // The text alone would pass as a yes. The finish reason "length" overrides it, since a reply
    // that was cut off may lack the part that matters.
    wire.server.push(sse::reply({sse::content("Verdict: yes all"), sse::finish("length"), sse::done()}));
    EXPECT_EQ(wire.run(wire.request()).verdict, EvaluatorVerdict::inconclusive("evaluator response was truncated"));

    wire.server.push(test_peers::ScriptedReply::json(
        503, R"({"error":{"message":"out of quota","type":"server_error","code":"Quota_Exceeded"}})"));
    const EvaluatorOutcome failed = wire.run(wire.request());
    // The 503 with this error code ends as an error after one attempt, and the status is kept in
    // the verdict text.
    EXPECT_EQ(failed.verdict.kind, EvaluatorVerdict::Kind::Error);
    EXPECT_TRUE(failed.verdict.text.starts_with("evaluator provider error: ProviderError { ")) << failed.verdict.text;
    EXPECT_NE(failed.verdict.text.find("http_status: Some(503)"), std::string::npos) << failed.verdict.text;
    EXPECT_EQ(failed.attempts, 1U);
}

// The deadline runs on the manual clock, so ten minutes pass without real waiting. The evaluation
// blocks this thread, and a second one moves the clock.
TEST(GoalEvaluator, AStalledStreamHitsTheDeadline) {
    EvaluatorWire wire;
    quorvel::testing::CapturedLog log(std::string(kControllersLogTarget), "goal-eval-log-", log::Level::off);
    test_peers::ScriptedReply stalled = sse::reply({sse::content("Verdict: ye")});
    // The server sends half a verdict and then goes quiet without a finish event, so nothing but
    // the deadline can end the attempt.
    stalled.stall_after_chunks = true;
    wire.server.push(stalled);
    ManualClock clock;
    GoalEvaluationRequest r = wire.request();
    r.timeout = std::chrono::seconds(600);
    r.clock = &clock;
    // The deadline passes only once the server has answered and gone silent.
    std::thread advancer([&] {
        // The clock is advanced just once, so the evaluator must already be sleeping on it; a
        // sleep that began after the advance would have nothing left to wake it.
        clock.wait_for_sleepers(1);
        while (wire.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A recorded request does not prove that its first chunk has arrived. This short real
        // pause gives the partial reply time to get through.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clock.advance(std::chrono::seconds(600));
    });
    const EvaluatorOutcome outcome = wire.run(std::move(r));
    // The thread uses the clock and the server by reference, so it must finish before they go out
    // of scope.
    advancer.join();
    EXPECT_EQ(outcome.verdict, EvaluatorVerdict::retryable(std::nullopt, "evaluator attempt timed out"));
    EXPECT_EQ(outcome.attempts, 1U);
    const auto timeouts = log.lines_with("goal evaluation deadline reached");
    ASSERT_EQ(timeouts.size(), 1U);
    // 600 seconds are 600,000 ms. The elapsed time logged below is just as exact because it is
    // measured on the manual clock.
    EXPECT_NE(timeouts[0].find("timeout_ms=600000"), std::string::npos) << timeouts[0];
    const auto ends = log.lines_with("goal evaluation result metadata");
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_NE(ends[0].find("outcome=\"retryable_error\""), std::string::npos) << ends[0];
    EXPECT_NE(ends[0].find("elapsed_ms=600000"), std::string::npos) << ends[0];
}

TEST(GoalEvaluator, CancellationWinsOverTheReplyAndTheDeadline) {
    EvaluatorWire wire;
    // Cancelled before the start: no request at all, even with the deadline due at once.
    harness::testing::SleepLog instant;
    GoalEvaluationRequest early = wire.request();
    // Cancelled before the run begins, so the outcome reports zero attempts and the server sees
    // nothing.
    early.cancel.cancel();
    early.clock = &instant;
    const EvaluatorOutcome none = wire.run(std::move(early));
    EXPECT_EQ(none.verdict, EvaluatorVerdict::error("evaluator cancelled by user"));
    EXPECT_EQ(none.attempts, 0U);
    EXPECT_TRUE(wire.server.requests().empty());

    // Cancelled while the stream stalls.
    test_peers::ScriptedReply stalled = sse::reply({sse::content("Verdict:")});
    stalled.stall_after_chunks = true;
    wire.server.push(stalled);
    GoalEvaluationRequest late = wire.request();
    // The token is copied before the request is moved into the run. The copy shares its state with
    // the original, so cancelling it reaches the running evaluation.
    async::CancelToken token = late.cancel;
    std::thread canceller([&] {
        while (wire.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Waiting for the first request makes sure the attempt has begun. The loop works because
        // the early cancellation above left the server's request list empty.
        token.cancel();
    });
    const EvaluatorOutcome cancelled = wire.run(std::move(late));
    canceller.join();
    EXPECT_EQ(cancelled.verdict, EvaluatorVerdict::error("evaluator cancelled by user"));
    // The attempt counts once its request is out, even though no verdict came back. The ticket is
    // kept as well, so the caller can still match the outcome to its goal.
    EXPECT_EQ(cancelled.attempts, 1U);
    EXPECT_EQ(cancelled.ticket, (GoalTicket{3, 8, 21}));
}

// A request to a scripted provider (no server): stream endings and usage over two attempts.
GoalEvaluationRequest scripted_evaluation_request(std::shared_ptr<harness::testing::ScriptedProvider> provider) {
    GoalEvaluationRequest r;
    r.goal = "g";
    r.assistant_log = "l";
    r.user_directions = "d";
    // Evidence is set for every scripted request, so an unknown verdict with a reason leads to a
    // second attempt. A test that expects this must supply a second script.
    r.supplemental_evidence = "receipt";
    r.provider = std::move(provider);
    return r;
}

TEST(GoalEvaluator, UsageAddsUpOverAttemptsAndAStreamWithoutItsEndIsInconclusive) {
    async::Runtime runtime;
    using harness::testing::Script;
    // Reports within one reply repeat earlier counts: only the increase counts.
    Script first;
    // The second report repeats the input count and raises the output from 2 to 5, so this attempt
    // adds up to 100, 5, 10 and not to 200, 7, 20.
    first.events = {pev::Usage{{100, 2, 10}}, pev::Text{"Verdict: unknown no log"}, pev::Usage{{100, 5, 10}}, pev::Done{}};
    Script second;  // no finish event
    // The text says yes, but without a finish event it can't be known to be complete, so the
    // verdict is inconclusive.
    second.events = {pev::Reasoning{"hmm"}, pev::Text{"Verdict: yes ok"}, pev::Usage{{150, 4, 0}}};
    auto provider = std::make_shared<harness::testing::ScriptedProvider>(std::vector<Script>{first, second});
    const EvaluatorOutcome outcome = runtime.block_on(controllers::evaluate_goal(scripted_evaluation_request(provider)));
    EXPECT_EQ(outcome.verdict, EvaluatorVerdict::inconclusive("evaluator stream ended without terminal event"));
    EXPECT_EQ(outcome.attempts, 2U);
    // Sums over both attempts: 100 + 150, 5 + 4 and 10 + 0.
    EXPECT_EQ(outcome.usage, (kernel::TokenUsage{250, 9, 10}));
    EXPECT_TRUE(outcome.evidence_expanded);
    const auto seen = provider->seen();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_TRUE(seen[0].tools.empty());
    // The evaluator must answer in text: no tools are offered and the tool choice is none as well.
    EXPECT_EQ(seen[0].options.tool_choice.kind, kernel::ToolChoice::Kind::None);
    EXPECT_EQ(seen[0].options.temperature, 0.0F);
    EXPECT_EQ(seen[0].options.reasoning_effort, std::nullopt);
}

// The task reports through the channel in each of these cases, also when the provider throws or is
// null, so the receiver is not left waiting for a verdict.
TEST(GoalEvaluator, TheTaskDeliversTheOutcomeOrAFailureWithTheTicket) {
    async::Runtime runtime;
    using harness::testing::Script;
    auto [sender, receiver] = async::make_unbounded_channel<EvaluatorOutcome>();

    auto answering = std::make_shared<harness::testing::ScriptedProvider>(
        std::vector<Script>{harness::testing::text_reply("Verdict: no one test fails")});
    GoalEvaluationRequest ok = scripted_evaluation_request(answering);
    ok.ticket = {1, 2, 3};
    // The task has finished when this returns, so its outcome can be taken with a try_recv that
    // does not wait. The sender is passed as a copy and serves the next runs too.
    runtime.block_on(evaluator_task(std::move(ok), sender));
    auto first = receiver.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->verdict, EvaluatorVerdict::not_met("one test fails"));
    EXPECT_EQ(first->ticket, (GoalTicket{1, 2, 3}));

    Script broken;
    // The exception is raised as the stream opens. The task must turn it into an outcome rather
    // than let it escape.
    broken.throw_at_open = "provider blew up";
    auto throwing = std::make_shared<harness::testing::ScriptedProvider>(std::vector<Script>{broken});
    GoalEvaluationRequest failing = scripted_evaluation_request(throwing);
    failing.ticket = {4, 5, 6};
    failing.expand_evidence_first = true;
    runtime.block_on(evaluator_task(std::move(failing), sender));
    auto second = receiver.try_recv();
    ASSERT_TRUE(second);
    // Compares the whole outcome. Apart from the verdict and the ticket it holds default values,
    // so the evidence flag requested above is not reported when the task fails this way.
    EvaluatorOutcome expected;
    expected.verdict = EvaluatorVerdict::error("evaluator task failed");
    expected.ticket = {4, 5, 6};
    EXPECT_EQ(*second, expected);

    // Without a provider there is nothing to ask: an error, not a crash.
    GoalEvaluationRequest unprovided = scripted_evaluation_request(nullptr);
    unprovided.ticket = {7, 8, 9};
    runtime.block_on(evaluator_task(std::move(unprovided), sender));
    auto third = receiver.try_recv();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->verdict, EvaluatorVerdict::error("could not build evaluator provider"));
    EXPECT_EQ(third->ticket, (GoalTicket{7, 8, 9}));
    EXPECT_EQ(third->attempts, 0U);

    // A runtime that dropped its receiver loses the outcome quietly.
    auto [closed_sender, closed_receiver] = async::make_unbounded_channel<EvaluatorOutcome>();
    { auto gone = std::move(closed_receiver); }
    auto late = std::make_shared<harness::testing::ScriptedProvider>(
        std::vector<Script>{harness::testing::text_reply("Verdict: yes done")});
    runtime.block_on(evaluator_task(scripted_evaluation_request(late), std::move(closed_sender)));
    // The evaluation still ran in full; just the delivery of its outcome had nowhere to go.
    EXPECT_EQ(late->seen().size(), 1U);
}

// Follows the evidence flag through the whole loop: evaluator outcome, goal verdict, controller
// state, and then the request of the recovery evaluation.
TEST(GoalEvaluator, TheEvidenceFlagSurvivesARecoveryRetrySoTheEvidenceRetryIsNotRepeated) {
    async::Runtime runtime;
    using harness::testing::Script;
    const Clock::MonoTime now = Clock::MonoTime(std::chrono::hours(2));
    GoalController g = goal::new_state(5, "g", 0, 0, now);
    goal::mark_awaiting_evaluation(g, now);

    // First evaluation: "unknown", the evidence retry, then a retryable failure.
    Script busy;
    kernel::provider::ProviderError overloaded;
    overloaded.retryable = true;
    overloaded.http_status = 503;
    busy.events = {pev::Error{overloaded}};
    // The two scripts answer the two attempts in order: an unknown that triggers the evidence
    // retry, then the retryable 503 that ends it.
    auto first_provider = std::make_shared<harness::testing::ScriptedProvider>(
        std::vector<Script>{harness::testing::text_reply("Verdict: unknown no build log"), busy});
    GoalEvaluationRequest first = scripted_evaluation_request(first_provider);
    first.expand_evidence_first = g.expand_evidence_next;
    const GoalVerdict failed = goal_verdict(runtime.block_on(controllers::evaluate_goal(std::move(first))));
    EXPECT_EQ(failed.tag, GoalVerdictTag::Error);
    // The error verdict still carries the flag, which is how the controller learns that the
    // evidence stage was already reached.
    EXPECT_EQ(failed.evaluator_flag, 1);
    const std::uint32_t attempts_before = g.evaluator_attempts;
    goal::record_verdict(g, failed);
    // Goes up by one although the provider was asked twice: the controller counts evaluations, not
    // the requests inside them.
    EXPECT_EQ(g.evaluator_attempts, attempts_before + 1);
    ASSERT_TRUE(goal::schedule_recovery(g, GoalRecoveryKind::Evaluator, std::nullopt, now).scheduled);
    // Scheduling the recovery must not clear this. If it did, the next evaluation would start
    // without evidence and spend an attempt on the same unknown again.
    EXPECT_TRUE(g.expand_evidence_next);

    // The recovery evaluation sends the evidence at once; its "unknown" is final.
    auto second_provider = std::make_shared<harness::testing::ScriptedProvider>(
        std::vector<Script>{harness::testing::text_reply("Verdict: unknown still no build log")});
    GoalEvaluationRequest second = scripted_evaluation_request(second_provider);
    second.expand_evidence_first = g.expand_evidence_next;
    const GoalVerdict final_verdict = goal_verdict(runtime.block_on(controllers::evaluate_goal(std::move(second))));
    // With the evidence sent up front, an unknown becomes an insufficient verdict after one
    // attempt, not another retry.
    EXPECT_EQ(final_verdict.tag, GoalVerdictTag::Insufficient);
    EXPECT_EQ(final_verdict.bounded_evidence, 1);
    EXPECT_EQ(final_verdict.attempts, 1U);
    ASSERT_EQ(second_provider->seen().size(), 1U);
    EXPECT_NE(second_provider->seen()[0].messages[1].text.find("supplemental evidence"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::coding::runtime
