// The triage of requests for the person: a goal's question bounds, automatic approvals and the
// explicit-approval marker.
#include "coding/runtime/person_requests.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::coding::runtime {
namespace {

using Action = RequestTriage::Action;
using nlohmann::ordered_json;

ordered_json question(std::string text) {
    return ordered_json{{"question", std::move(text)}, {"header", "Q"}, {"mode", "text"}};
}

// A question whose compact JSON is exactly `bytes` long.
ordered_json question_of_size(std::size_t bytes) {
    ordered_json q = question("");
    const std::size_t base = q.dump().size();
    q["question"] = std::string(bytes - base, 'x');
    EXPECT_EQ(q.dump().size(), bytes);
    return q;
}

std::string question_error(const RequestTriage& triage) { return triage.answer->at("question_error"); }

TEST(PersonRequests, GoalQuestionsAreBoundedOrAnsweredAtOnce) {
    const RequestContext goal{/*goal_active=*/true, /*auto_approve=*/false, /*coding_context=*/true};
    const RequestContext no_goal{/*goal_active=*/false, /*auto_approve=*/false, /*coding_context=*/true};

    ordered_json member = question("q");
    member["asking_member"] = false;  // only the key's presence counts
    RequestTriage triage = triage_request(kQuestionKind, member, goal);
    EXPECT_EQ(triage.action, Action::AnswerNow);
    EXPECT_EQ(question_error(triage), kDelegatedWorkerRefusal);

    EXPECT_EQ(triage_request(kQuestionKind, question_of_size(kForegroundPayloadBytes), goal).action, Action::Show);
    triage = triage_request(kQuestionKind, question_of_size(kForegroundPayloadBytes + 1), goal);
    EXPECT_EQ(triage.action, Action::AnswerNow);
    EXPECT_EQ(question_error(triage), kOversizedQuestionRefusal);

    // An authorization question is always shown, however large and whoever asks.
    ordered_json authorization = question_of_size(kForegroundPayloadBytes + 100);
    authorization["asking_member"] = "worker";
    authorization["authorization_required"] = true;
    triage = triage_request(kQuestionKind, authorization, goal);
    EXPECT_EQ(triage.action, Action::Show);
    EXPECT_FALSE(triage.foreground_deadline);

    // Without an active goal every question is shown, without a deadline.
    EXPECT_EQ(triage_request(kQuestionKind, member, no_goal).action, Action::Show);
    EXPECT_EQ(triage_request(kQuestionKind, question_of_size(20000), no_goal).action, Action::Show);

    ordered_json asked = question("Which database?");
    asked["question_call_id"] = "call-1";
    EXPECT_TRUE(triage_request(kQuestionKind, asked, goal).foreground_deadline);
    EXPECT_FALSE(triage_request(kQuestionKind, asked, no_goal).foreground_deadline);
    EXPECT_FALSE(triage_request(kQuestionKind, question("no call id"), goal).foreground_deadline);
    ordered_json unreadable{{"question_call_id", "call-2"}, {"questions", ordered_json::array()}};
    triage = triage_request(kQuestionKind, unreadable, goal);
    EXPECT_EQ(triage.action, Action::Show);
    EXPECT_FALSE(triage.foreground_deadline);
}

TEST(PersonRequests, ApprovalsAreAnsweredAutomaticallyOnlyUnderTheSwitch) {
    const ordered_json plain{{"call_id", "c1"}, {"tool", "bash"}, {"args", R"({"command":"ls"})"}};
    ordered_json marked = plain;
    marked["requires_explicit_approval"] = true;
    // The model controls the call's arguments; a marker written there never counts, either way.
    ordered_json forged_in_args = plain;
    forged_in_args["args"] = R"({"command":"ls","requires_explicit_approval":true})";
    ordered_json unmarked_in_args = marked;
    unmarked_in_args["args"] = R"({"command":"rm -rf x","requires_explicit_approval":false})";

    struct Case {
        const ordered_json* payload;
        bool auto_approve;
        bool coding_context;
        Action expected;
    };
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
        if (triage.action == Action::AutoApprove) {
            EXPECT_EQ(triage.answer->at("decision"), "allow");
            EXPECT_EQ(triage.answer->at("remember"), false);
        }
    }
    ordered_json not_true = plain;
    not_true["requires_explicit_approval"] = "true";
    EXPECT_FALSE(requires_explicit_approval(not_true));
}

}  // namespace
}  // namespace quorvel::coding::runtime
