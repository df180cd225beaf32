// The triage of requests for the person: a goal's question bounds, automatic approvals and the
// explicit-approval marker.
#include "coding/runtime/person_requests.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "coding/runtime/runtime_state.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using Action = RequestTriage::Action;
using nlohmann::ordered_json;

// The common base of the question payloads here. Callers add fields such as `question_call_id`,
// `asking_member` or `authorization_required` themselves, because those fields are what change the
// triage.
ordered_json question(std::string text) {
    return ordered_json{{"question", std::move(text)}, {"header", "Q"}, {"mode", "text"}};
}

// A question whose compact JSON is exactly `bytes` long.
ordered_json question_of_size(std::size_t bytes) {
    ordered_json q = question("");
    // Measures the payload with an empty text, then fills the rest with `x`, which JSON does not
    // escape, so one character is one byte. The empty form is 42 bytes, so a request for 20000
    // gives 19958 characters. `bytes` must not be below the base, since the unsigned subtraction
    // would wrap.
    const std::size_t base = q.dump().size();
    q["question"] = std::string(bytes - base, 'x');
    EXPECT_EQ(q.dump().size(), bytes);
    return q;
}

// Call this only on a triage that carries an answer: it dereferences `answer` and `at` throws when
// the key is missing. The tests check for `AnswerNow` first.
std::string question_error(const RequestTriage& triage) { return triage.answer->at("question_error"); }

TEST(PersonRequests, GoalQuestionsAreBoundedOrAnsweredAtOnce) {
    // The two contexts differ only in `goal_active`, so a different outcome for the same payload
    // comes from the goal alone.
    const RequestContext goal{/*goal_active=*/true, /*auto_approve=*/false, /*coding_context=*/true};
    const RequestContext no_goal{/*goal_active=*/false, /*auto_approve=*/false, /*coding_context=*/true};

    ordered_json member = question("q");
    member["asking_member"] = false;  // only the key's presence counts
    RequestTriage triage = triage_request(kQuestionKind, member, goal);
    EXPECT_EQ(triage.action, Action::AnswerNow);
    EXPECT_EQ(question_error(triage), kDelegatedWorkerRefusal);

    // The limit is inclusive: a payload of exactly `kForegroundPayloadBytes` is shown, and one
    // byte more is answered with the refusal instead.
    EXPECT_EQ(triage_request(kQuestionKind, question_of_size(kForegroundPayloadBytes), goal).action, Action::Show);
    triage = triage_request(kQuestionKind, question_of_size(kForegroundPayloadBytes + 1), goal);
    EXPECT_EQ(triage.action, Action::AnswerNow);
    EXPECT_EQ(question_error(triage), kOversizedQuestionRefusal);

    // An authorization question is always shown, however large and whoever asks.
    ordered_json authorization = question_of_size(kForegroundPayloadBytes + 100);
    // This payload would meet both refusals tested above, being over the limit and carrying
    // `asking_member`. That it is still shown proves `authorization_required` is decided ahead of
    // them. It gets no deadline although a goal is active.
    authorization["asking_member"] = "worker";
    authorization["authorization_required"] = true;
    triage = triage_request(kQuestionKind, authorization, goal);
    EXPECT_EQ(triage.action, Action::Show);
    EXPECT_FALSE(triage.foreground_deadline);

    // Without an active goal every question is shown, without a deadline.
    EXPECT_EQ(triage_request(kQuestionKind, member, no_goal).action, Action::Show);
    // The refused cases from above come out as `Show` here: the same `member` payload, and a large
    // question, are no obstacle once no goal is active.
    EXPECT_EQ(triage_request(kQuestionKind, question_of_size(20000), no_goal).action, Action::Show);

    // A deadline needs an active goal and a `question_call_id` together. The three checks below
    // take the full case and then remove one condition at a time.
    ordered_json asked = question("Which database?");
    asked["question_call_id"] = "call-1";
    EXPECT_TRUE(triage_request(kQuestionKind, asked, goal).foreground_deadline);
    EXPECT_FALSE(triage_request(kQuestionKind, asked, no_goal).foreground_deadline);
    EXPECT_FALSE(triage_request(kQuestionKind, question("no call id"), goal).foreground_deadline);
    // Has a call id under an active goal, but an empty `questions` list and no question text. It
    // still reaches the person; it just gets no deadline.
    ordered_json unreadable{{"question_call_id", "call-2"}, {"questions", ordered_json::array()}};
    triage = triage_request(kQuestionKind, unreadable, goal);
    EXPECT_EQ(triage.action, Action::Show);
    EXPECT_FALSE(triage.foreground_deadline);
}

TEST(PersonRequests, ApprovalsAreAnsweredAutomaticallyOnlyUnderTheSwitch) {
    const ordered_json plain{{"call_id", "c1"}, {"tool", "bash"}, {"args", R"({"command":"ls"})"}};
    ordered_json marked = plain;
    // The marker counts as a top-level member of the payload. `args` is a string that merely
    // contains JSON, so the same name inside it is plain text to the triage.
    marked["requires_explicit_approval"] = true;
    // The model controls the call's arguments; a marker written there never counts, either way.
    ordered_json forged_in_args = plain;
    forged_in_args["args"] = R"({"command":"ls","requires_explicit_approval":true})";
    ordered_json unmarked_in_args = marked;
    unmarked_in_args["args"] = R"({"command":"rm -rf x","requires_explicit_approval":false})";

    struct Case {
        // Points at the payloads declared above instead of copying them, so they must outlive the
        // table.
        const ordered_json* payload;
        bool auto_approve;
        bool coding_context;
        Action expected;
    };
    // The first row is the one that allows: switch on, coding context, no marker. The next three
    // rows each change one of those and end in `Show`. The last two put a contradicting marker
    // into `args` and must come out as if it were not there.
    const Case cases[] = {
        {&plain, true, true, Action::AutoApprove},
        {&plain, false, true, Action::Show},
        {&plain, true, false, Action::Show},
        {&marked, true, true, Action::Show},
        {&forged_in_args, true, true, Action::AutoApprove},
        {&unmarked_in_args, true, true, Action::Show},
    };
    for (const Case& c : cases) {
        const RequestTriage triage =
            triage_request(kApprovalKind, *c.payload, RequestContext{false, c.auto_approve, c.coding_context});
        EXPECT_EQ(triage.action, c.expected) << c.payload->dump();
        // The automatic answer lets this one call through and explicitly says it is not to be
        // remembered.
        if (triage.action == Action::AutoApprove) {
            EXPECT_EQ(triage.answer->at("decision"), "allow");
            EXPECT_EQ(triage.answer->at("remember"), false);
        }
    }
    ordered_json not_true = plain;
    // The marker has to be the JSON boolean. The string "true" does not count as a marker.
    not_true["requires_explicit_approval"] = "true";
    EXPECT_FALSE(requires_explicit_approval(not_true));
}

namespace fe = harness::frontend;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// `number` identifies the request to the runtime and comes back as the `question_id` of the
// answer, while `call_id` ties it to the tool call whose end withdraws it.
fe::Request approval_request(std::string call_id, std::uint64_t number, bool explicit_marker = false) {
    ordered_json payload{{"call_id", std::move(call_id)}, {"tool", "bash"}, {"args", R"({"command":"ls"})"}};
    if (explicit_marker) payload["requires_explicit_approval"] = true;
    return fe::Request{std::string(kApprovalKind), config::OrderedJsonValue(std::move(payload)), number};
}

// A question names its tool call under `question_call_id`, where an approval uses `call_id`. The
// withdrawal test relies on both spellings being matched.
fe::Request question_request(std::string call_id, std::uint64_t number) {
    ordered_json payload = question("Which database?");
    payload["question_call_id"] = std::move(call_id);
    return fe::Request{std::string(kQuestionKind), config::OrderedJsonValue(std::move(payload)), number};
}

// Empty both when fewer commands were sent and when the command at `index` is of another kind, so
// a test that gets a value knows the position and the type are right.
std::optional<fe::Answer> answer_sent(const ScriptedRuntime& runtime, std::size_t index) {
    const auto commands = runtime.script->commands();
    if (index >= commands.size()) return std::nullopt;
    if (const auto* answer = std::get_if<fe::Answer>(&commands[index])) return *answer;
    return std::nullopt;
}

// On an unexpected success this records the failure and returns `cancelled`, because there is no
// error to read. The caller's comparison then fails too, as none of the tests expects that value.
RuntimeError answer_refusal(const RuntimeAnswer<void>& answer) {
    EXPECT_FALSE(answer);
    return answer ? RuntimeError::cancelled() : answer.error();
}

// The result points into `event`, so it is valid only while that optional lives. With a temporary,
// as in `shown(runtime.next_event())`, it may only be tested for null.
const live::UserInputRequest* shown(const std::optional<LiveEvent>& event) {
    return event ? std::get_if<live::UserInputRequest>(&*event) : nullptr;
}

// Two layers of result are folded here: the outer one says whether a reply came at all, the inner
// one what the runtime decided. A missing reply is reported and turned into `cancelled`.
RuntimeAnswer<void> answer_question_in(ScriptedRuntime& runtime, std::uint64_t generation, std::uint64_t number,
                                       std::string text) {
    capabilities::tools::UserInputResponse response;
    response.text = std::move(text);
    auto answer = runtime.ask<void>([&](auto reply) {
        return command::AnswerQuestion{generation, number, response, std::move(reply)};
    });
    EXPECT_TRUE(answer) << "no reply";
    return answer ? std::move(*answer) : RuntimeAnswer<void>(RuntimeError::cancelled());
}

TEST(PersonRequestsRuntimeTest, ApprovalsFollowTheSwitchAndTheExplicitMarker) {
    for (const bool switch_on : {true, false}) {
        SCOPED_TRACE(switch_on);
        ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) { state.parts->auto_approve->store(switch_on); };
        ScriptedRuntime runtime(std::move(options));

        // Both requests are pushed before any event is read. With the switch on, the first event
        // is then number 12, which shows that 11 was never put in front of the person.
        ASSERT_TRUE(runtime.script->push(approval_request("call-1", 11)));
        ASSERT_TRUE(runtime.script->push(approval_request("call-2", 12, /*explicit_marker=*/true)));
        if (switch_on) {
            // Allowed at once and never shown; the marked one goes to the person.
            auto event = runtime.next_event();
            ASSERT_TRUE(shown(event));
            EXPECT_EQ(shown(event)->request, 12U);
            const auto allowed = answer_sent(runtime, 0);
            ASSERT_TRUE(allowed);
            EXPECT_EQ(allowed->question_id, 11U);
            EXPECT_EQ(allowed->value->at("decision"), "allow");
            // The single command is the answer to 11. Request 12 stays open, which is also why the
            // phase below is `AwaitingAnswer` with the switch on.
            EXPECT_EQ(runtime.script->commands().size(), 1U);
        } else {
            for (std::uint64_t number : {11U, 12U}) {
                auto event = runtime.next_event();
                ASSERT_TRUE(shown(event));
                EXPECT_EQ(shown(event)->kind, kApprovalKind);
                EXPECT_EQ(shown(event)->request, number);
                EXPECT_FALSE(shown(event)->session) << "an ephemeral runtime has no stored session";
            }
            EXPECT_TRUE(runtime.script->commands().empty());
        }
        EXPECT_EQ(runtime.phase(), RuntimePhase::AwaitingAnswer);
    }

    // An automatic answer the engine cannot take falls back to asking the person.
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) { state.parts->auto_approve->store(true); };
    options.engine_refuses = true;
    ScriptedRuntime refusing(std::move(options));
    ASSERT_TRUE(refusing.script->push(approval_request("call-1", 5)));
    auto event = refusing.next_event();
    ASSERT_TRUE(shown(event));
    EXPECT_EQ(shown(event)->request, 5U);
}

TEST(PersonRequestsRuntimeTest, AnAnswerGoesToTheEngineOnceForAnOpenRequest) {
    ScriptedRuntime runtime;
    ASSERT_TRUE(runtime.script->push(question_request("call-9", 21)));
    ASSERT_TRUE(shown(runtime.next_event()));

    // The generation is checked as well as the number. Generation 3 is not the current 0, so the
    // answer is `unavailable` although request 21 is open; with the right generation, the unknown
    // number 99 is `stale_request`. Neither attempt reaches the engine.
    EXPECT_EQ(answer_refusal(answer_question_in(runtime, 3, 21, "postgres")), RuntimeError::unavailable());
    EXPECT_EQ(answer_refusal(answer_question_in(runtime, 0, 99, "postgres")), RuntimeError::stale_request(99));
    EXPECT_TRUE(runtime.script->commands().empty());

    ASSERT_TRUE(answer_question_in(runtime, 0, 21, "postgres"));
    const auto sent = answer_sent(runtime, 0);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->question_id, 21U);
    EXPECT_EQ(sent->value->at("text"), "postgres");
    EXPECT_EQ(sent->value->at("declined"), false);
    // Taking the answer closes the request: the front end is told so, and with nothing else open
    // the phase returns to `Running`.
    auto resolved = runtime.next_event();
    ASSERT_TRUE(resolved && std::holds_alternative<live::UserInputResolved>(*resolved));
    EXPECT_EQ(std::get<live::UserInputResolved>(*resolved).request, 21U);
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);

    // The same number a second time is stale, since the first answer already closed it.
    EXPECT_EQ(answer_refusal(answer_question_in(runtime, 0, 21, "again")), RuntimeError::stale_request(21));
}

TEST(PersonRequestsRuntimeTest, RequestsAreWithdrawnWhenTheirToolCallEnds) {
    ScriptedRuntime runtime;
    ASSERT_TRUE(runtime.script->push(approval_request("call-2", 31)));
    ASSERT_TRUE(runtime.script->push(question_request("call-3", 32)));
    ASSERT_TRUE(shown(runtime.next_event()));
    ASSERT_TRUE(shown(runtime.next_event()));

    // The call id matches the approval, so 31 is resolved before the finished call itself is
    // passed on. Request 32 belongs to another call and keeps the runtime waiting.
    ASSERT_TRUE(runtime.script->push(fe::ToolCallFinished{"call-2", "`bash` was not approved", {}, true}));
    auto resolved = runtime.next_event();
    ASSERT_TRUE(resolved && std::holds_alternative<live::UserInputResolved>(*resolved));
    EXPECT_EQ(std::get<live::UserInputResolved>(*resolved).kind, kApprovalKind);
    EXPECT_EQ(std::get<live::UserInputResolved>(*resolved).request, 31U);
    auto finished = runtime.next_event();
    ASSERT_TRUE(finished && transcript_kernel_event(*finished));  // forwarded after the withdrawal
    EXPECT_EQ(runtime.phase(), RuntimePhase::AwaitingAnswer) << "the question is still open";

    ASSERT_TRUE(runtime.script->push(fe::ToolCallFinished{"call-3", "no answer", {}, false}));
    resolved = runtime.next_event();
    ASSERT_TRUE(resolved && std::holds_alternative<live::UserInputResolved>(*resolved));
    EXPECT_EQ(std::get<live::UserInputResolved>(*resolved).request, 32U);
    ASSERT_TRUE(runtime.next_event());
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);
    EXPECT_EQ(answer_refusal(answer_question_in(runtime, 0, 31, "late")), RuntimeError::stale_request(31));
    // A withdrawal sends the engine nothing, and the late answer to 31 is refused without being
    // forwarded.
    EXPECT_TRUE(runtime.script->commands().empty());
}

}  // namespace
}  // namespace quorvel::coding::runtime
