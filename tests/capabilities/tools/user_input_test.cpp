// The question records and the approval vocabulary: reading arguments, written forms, answer words.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/tools/approval.hpp"
#include "capabilities/tools/user_input.hpp"

namespace quorvel::capabilities::tools {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One table covers reading and refusing, with `headers` as the switch: a case listing no headers
// expects an error, and the others expect one header per question read.
TEST(RequestUserInputRecords, ParseRequest) {
    using request_user_input::parse_request;
    struct Case {
        std::string name;
        std::string arguments;
        std::vector<std::string> headers;  // of the questions read; empty: an error is expected
        // A one-element array leaves this false, and so does a question given at the top level;
        // the five-element array sets it.
        bool several = false;
        // Holds the start of the message, not all of it, so the JSON library's own wording need
        // not be repeated here.
        std::string error;
    };
    // A complete question with its own header, reused as an array element, so that the array cases
    // do not depend on deriving a header.
    const std::string q = R"({"question":"Q","header":"H","options":[{"label":"a"}]})";
    // A missing or blank header comes from the first non-blank line of the question, trimmed and
    // cut to 24 characters plus an ellipsis: the 26 letters end at `x`, while exactly 24 stay
    // whole. With no text to derive from, the header counts as missing. In the five-element case
    // the last entry is the number 7, which is no question, yet the request succeeds: reading
    // stops after four. An unknown mode inside the array is reported as a bad question.
    const std::vector<Case> cases{
        {"header from a short question", R"({"question":"  Deploy now?  \n more","options":[{"label":"y"},{"label":"n"}]})",
         {"Deploy now?"}, false, ""},
        {"header from the first non-blank line", "{\"question\":\"\\r\\n   \\r\\nabcdefghijklmnopqrstuvwxyz\"}",
         {"abcdefghijklmnopqrstuvwx\u2026"}, false, ""},
        {"exactly 24 characters get no ellipsis", R"({"question":"abcdefghijklmnopqrstuvwx"})", {"abcdefghijklmnopqrstuvwx"}, false, ""},
        {"a blank header is derived too", R"({"question":"Why?","header":"   "})", {"Why?"}, false, ""},
        {"the array wins over top-level fields", R"({"question":"top","header":"T","questions":[)" + q + "]}", {"H"}, false, ""},
        {"five questions send four", R"({"questions":[)" + q + "," + q + "," + q + "," + q + ",7]}", {"H", "H", "H", "H"}, true, ""},
        {"text mode with options", R"({"question":"Q","header":"H","mode":"text","options":[{"label":"a"}]})", {"H"}, false, ""},
        {"not JSON", "{", {}, false, "invalid request_user_input arguments: "},
        {"empty array", R"({"questions":[]})", {}, false, "request_user_input: `questions` must be a non-empty array"},
        {"bad element", R"({"questions":[{"question":"Q","mode":"sometimes"}]})", {}, false,
         "invalid question in `questions`: unknown variant `sometimes`"},
        {"multiple without options", R"({"question":"Q","mode":"multiple","options":[]})", {}, false,
         "request_user_input: single/multiple mode requires a non-empty `options` array"},
        {"no header and no question text", R"({"question":"   "})", {}, false,
         "invalid request_user_input arguments: missing field `header`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_request(c.arguments);
        if (c.headers.empty()) {
            ASSERT_FALSE(parsed);
            // `rfind` with position 0 can match just at the start, so this is a prefix test that
            // does not scan the whole message.
            EXPECT_EQ(parsed.error().to_string().rfind(c.error, 0), 0u) << parsed.error().to_string();
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        std::vector<std::string> headers;
        // Comparing the collected headers checks the number and the order of the questions as well
        // as their text.
        for (const UserInputRequest& r : parsed->questions) headers.push_back(r.header);
        EXPECT_EQ(headers, c.headers);
        EXPECT_EQ(parsed->several, c.several);
    }
    // No mode and no header are given here: the options make it a single choice, and the question
    // text serves as the header.
    auto inferred = parse_request(R"({"question":"Pick","options":[{"label":"a","description":"first"}]})");
    ASSERT_TRUE(inferred);
    EXPECT_EQ(inferred->questions[0],
              (UserInputRequest{"Pick", "Pick", UserInputMode::single, {{"a", "first"}}, true}));
}

// The dumps are compared as strings, so key order and the presence of each key are part of the
// format. An empty `text` is written as null, whereas `images` is left out until there is one.
TEST(RequestUserInputRecords, WrittenForms) {
    UserInputResponse response{false, {"A"}, std::nullopt, {}};
    EXPECT_EQ(to_json(response).dump(), R"({"declined":false,"selected":["A"],"text":null})");
    response.images.push_back({"image/png", "AA"});
    EXPECT_EQ(to_json(response).dump(),
              R"({"declined":false,"selected":["A"],"text":null,"images":[{"media_type":"image/png","data":"AA"}]})");
    // The conversion to plain `json` sorts the keys, so the round trip also shows that reading
    // does not depend on their order.
    auto back = UserInputResponse::deserialize(json(to_json(response)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, response);
    EXPECT_EQ(to_json(declined_response()).dump(), R"({"declined":true,"selected":[],"text":null})");

    PendingUserQuestion pending{"goal-question-v1", 3, ordered_json{{"question", "Q"}}};
    EXPECT_EQ(to_json(pending).dump(), R"({"pending_question":"goal-question-v1","id":3,"question":{"question":"Q"}})");

    // A missing reason and a false `allow_all_bash` are left out, not written as null or false.
    // `args` stays a string holding JSON text and is not nested as an object. The two calls reach
    // the same written form through different functions.
    EXPECT_EQ(approval::serialize_approval_request(ApprovalRequest{"c1", "bash", "{}", std::nullopt, false}).dump(),
              R"({"call_id":"c1","tool":"bash","args":"{}"})");
    EXPECT_EQ(to_json(ApprovalRequest{"c1", "bash", "{}", "why", true}).dump(),
              R"({"call_id":"c1","tool":"bash","args":"{}","reason":"why","allow_all_bash":true})");
}

// Both ways of reading an answer, through the response record and directly, must give the same
// decision for every row.
TEST(RequestUserInputRecords, ApprovalAnswers) {
    struct Case {
        json answer;
        ApprovalDecision expected;
    };
    // `remember` raises a plain allow to a lasting one, and `grant_scope` widens it further just
    // for the value `all`; `bash` leaves it at AllowAlways. A `remember` of the wrong type is
    // ignored, but the extra `save_project_rule` key turns the whole answer into a denial. Unknown
    // words, an empty object and values that are not objects also deny.
    const std::vector<Case> cases{
        {json{{"decision", "allow"}}, ApprovalDecision::AllowOnce},
        {json{{"decision", "allow"}, {"remember", true}}, ApprovalDecision::AllowAlways},
        {json{{"decision", "allow"}, {"remember", true}, {"grant_scope", "all"}}, ApprovalDecision::AllowAll},
        {json{{"decision", "allow"}, {"remember", true}, {"grant_scope", "bash"}}, ApprovalDecision::AllowAlways},
        {json{{"decision", "allow"}, {"remember", "yes"}}, ApprovalDecision::AllowOnce},  // wrong type: absent
        {json{{"decision", "allow_always"}}, ApprovalDecision::AllowAlways},
        {json{{"decision", "always_allow"}}, ApprovalDecision::Deny},
        {json{{"decision", "allow"}, {"save_project_rule", true}}, ApprovalDecision::Deny},
        {json::object(), ApprovalDecision::Deny},
        {json(nullptr), ApprovalDecision::Deny},
        {json("allow"), ApprovalDecision::Deny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        EXPECT_EQ(ApprovalResponse::from_json(c.answer).decision_kind(), c.expected);
        EXPECT_EQ(approval::parse_approval_answer(c.answer), c.expected);
    }
}

// The two vocabularies swap one word: here `always_allow` grants and `allow_always` denies, the
// reverse of an answer's `decision`. Mixing up the parsers would therefore lose a lasting grant.
// Case and spaces are not forgiven, and an unknown word denies.
TEST(ApprovalWords, DaemonRouteWordsAreExactAndDifferFromAnswerWords) {
    const std::vector<std::pair<std::string, ApprovalDecision>> cases{
        {"allow", ApprovalDecision::AllowOnce},     {"always_allow", ApprovalDecision::AllowAlways},
        {"allow_all_bash", ApprovalDecision::AllowAll}, {"allow_always", ApprovalDecision::Deny},
        {"Allow", ApprovalDecision::Deny},          {" allow", ApprovalDecision::Deny},
        {"deny", ApprovalDecision::Deny},           {"", ApprovalDecision::Deny},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(approval::parse_decision_word(word), expected) << word;
}

// Mode names are read loosely, unlike the decision words: outer spaces and case are ignored, and
// the separator may be a hyphen, an underscore or absent. A space between the words is not a
// separator, so `read only` gives no mode, and neither does an unknown or empty name.
TEST(ApprovalWords, PermissionModes) {
    const std::vector<std::pair<std::string, std::optional<PermissionMode>>> cases{
        {"read-only", PermissionMode::ReadOnly},      {"READ_ONLY", PermissionMode::ReadOnly},
        {"readonly", PermissionMode::ReadOnly},       {"  Accept_Edits ", PermissionMode::AcceptEdits},
        {"acceptedits", PermissionMode::AcceptEdits}, {"AUTO", PermissionMode::Auto},
        {"bypass", PermissionMode::Bypass},           {"plan", std::nullopt},
        {"read only", std::nullopt},                  {"", std::nullopt},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(parse_permission_mode(word), expected) << word;
}

// A lasting grant is carried by the decision word with `remember` false, while the widest grant is
// a plain `allow` made wider by `remember` and `grant_scope`.
TEST(ApprovalWords, PresetsSerialiseWithScopeOnlyForAllowAll) {
    EXPECT_EQ(to_json(ApprovalResponse::allow()).dump(), R"({"decision":"allow","remember":false})");
    EXPECT_EQ(to_json(ApprovalResponse::allow_always()).dump(), R"({"decision":"allow_always","remember":false})");
    EXPECT_EQ(to_json(ApprovalResponse::allow_all()).dump(), R"({"decision":"allow","remember":true,"grant_scope":"all"})");
    EXPECT_EQ(to_json(ApprovalResponse::deny()).dump(), R"({"decision":"deny","remember":false})");
    // Reads the preset back, since its `decision` word alone would mean a single allow.
    EXPECT_EQ(ApprovalResponse::allow_all().decision_kind(), ApprovalDecision::AllowAll);
}

}  // namespace
}  // namespace quorvel::capabilities::tools
