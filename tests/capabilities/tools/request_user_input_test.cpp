// The request_user_input tool: the payload it sends, the result texts it writes for every answer,
// and reading those texts back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/request_user_input_tool.hpp"
#include "capabilities/tools/user_input_answers.hpp"
#include "config/product_dirs.hpp"
#include "kernel/front_end.hpp"

namespace quorvel::capabilities::tools {
namespace {

using nlohmann::json;
using request_user_input::parse_answer_text;
using request_user_input::read_answers;
using request_user_input::read_quoted;
using Reply = kernel::FrontEndReply;
using Answer = QuestionAnswer;

// Plays a front end: records what it was asked and gives the scripted reply.
class ScriptedFrontEnd final : public kernel::FrontEndAsker {
public:
    // Starts as "no answer given"; run() overwrites it before the tool is called.
    Reply reply = Reply::unanswered();
    std::vector<std::pair<std::string, std::string>> asked;  // kind, compact payload

    // The request arrives as ordered_json, whose dump() keeps the members in insertion order and
    // adds no whitespace. That is what lets the payload test compare whole strings; a sorted json
    // type would lose the order the tool chose.
    async::Task<Reply> put(std::string kind, nlohmann::ordered_json request, async::CancelToken) override {
        asked.emplace_back(std::move(kind), request.dump());
        // Naming a member here copies it, so the scripted reply stays in place if the front end is
        // asked again.
        co_return reply;
    }
};

// One tool, one scripted front end and the runtime that drives them. Tests build a fresh one per
// table row, so `asked` holds only what that row caused.
struct QuestionCall {
    async::Runtime runtime{async::RuntimeOptions{2}};
    RequestUserInputTool tool;
    // Shared because the context takes it as a FrontEndAsker pointer while the test goes on
    // reading `asked` after the call has finished.
    std::shared_ptr<ScriptedFrontEnd> front_end = std::make_shared<ScriptedFrontEnd>();

    // Runs the tool to completion and returns its result. An empty `reply` means there is no front
    // end at all, which differs from Reply::unanswered(), where a front end is asked and gives no
    // answer. With the default empty `call_id` the payload carries no `question_call_id`.
    kernel::ToolResult run(const std::string& arguments, std::optional<Reply> reply, std::string call_id = "") {
        std::shared_ptr<kernel::FrontEndAsker> asker;
        // Without a reply the asker stays null, and the tool has to report that questions are
        // unsupported.
        if (reply) {
            front_end->reply = std::move(*reply);
            asker = front_end;
        }
        kernel::ToolContext context{"/", nullptr, async::CancelToken(), std::move(call_id), asker};
        // Blocking here keeps `context` and the caller's `arguments` alive for as long as the task
        // uses them.
        return runtime.block_on(tool.execute(arguments, context));
    }
};

// Leaves out `mode`, which is allowed because options are present: the mode then becomes "single".
const std::string kOne = R"({"question":"Deploy now?","header":"Deploy","options":[{"label":"Yes"},{"label":"No"}]})";
// The headers come back in the result lines, as in "Q2 (Colour): ...". Only the second question
// has options, so the other two are plain text questions.
const std::string kThree =
    R"({"questions":[{"question":"Name?","header":"Name"},{"question":"Colour?","header":"Colour",)"
    R"("options":[{"label":"red"},{"label":"blue"}],"mode":"multiple"},{"question":"Size?","header":"Size"}]})";
const std::string kTwo = R"({"questions":[{"question":"A?","header":"A"},{"question":"B?","header":"B"}]})";

// Builds one response as a front end would send it. A `text` of nullopt leaves the member out,
// while an empty string is written as "", and the tool treats the two differently: alone, the
// first gives "User selected nothing." and the second gives `User answered: ""`.
json response(std::vector<std::string> selected, std::optional<std::string> text, int images = 0,
              bool declined = false) {
    // An empty `selected` is still written, as an empty array; only `text` and `images` can be
    // absent.
    json out = {{"declined", declined}, {"selected", std::move(selected)}};
    if (text) out["text"] = *text;
    // The first push_back turns the missing `images` member into an array, so with a count of zero
    // the member does not exist.
    for (int i = 0; i < images; ++i) out["images"].push_back({{"media_type", "image/png"}, {"data", "AA"}});
    return out;
}

// Each row runs the tool once and compares the recorded request with the full expected string, so
// member order, filled-in defaults and escaping are all pinned.
TEST(RequestUserInputTool, ArgumentsBecomeThePayloadByteForByte) {
    struct Case {
        std::string name;
        std::string arguments;
        std::string call_id;
        std::string payload;
    };
    // Rules to read out of the rows: a missing header is taken from the question without its
    // leading spaces, though the question itself keeps them; mode defaults to "single" with
    // options and "text" without; `custom` defaults to true; unknown option members such as `x`
    // are dropped. A `questions` array wins over a `question` beside it. The fifth element is not
    // even an object and still causes no refusal, so elements past the fourth are cut off before
    // they are checked.
    const std::vector<Case> cases{
        {"one question, mode and header filled in, call id last",
         R"({"question":"  Deploy now?","options":[{"label":"Yes"},{"label":"No","description":"later","x":1}]})", "call-1",
         R"({"question":"  Deploy now?","header":"Deploy now?","mode":"single","options":[{"label":"Yes"},)"
         R"({"label":"No","description":"later"}],"custom":true,"question_call_id":"call-1"})"},
        {"no call id, text mode keeps its options, custom as given",
         R"({"question":"Why?","header":"Why","mode":"text","options":[{"label":"a"}],"custom":false})", "",
         R"({"question":"Why?","header":"Why","mode":"text","options":[{"label":"a"}],"custom":false})"},
        {"a one-element array is a single question", R"({"questions":[{"question":"Q?","header":"H"}]})", "c",
         R"({"question":"Q?","header":"H","mode":"text","options":[],"custom":true,"question_call_id":"c"})"},
        {"several questions in order, the fifth left out",
         R"({"question":"ignored","questions":[{"question":"1","header":"a"},{"question":"2","header":"b"},)"
         R"({"question":"3","header":"c"},{"question":"4","header":"d"},"not even an object"]})", "c9",
         R"({"questions":[{"question":"1","header":"a","mode":"text","options":[],"custom":true},)"
         R"({"question":"2","header":"b","mode":"text","options":[],"custom":true},)"
         R"({"question":"3","header":"c","mode":"text","options":[],"custom":true},)"
         R"({"question":"4","header":"d","mode":"text","options":[],"custom":true}],"question_call_id":"c9"})"},
        {"non-ASCII text and escapes survive", R"({"question":"Caf\u00e9 \"ok\"?\nyes","header":"\u00fc"})", "",
         "{\"question\":\"Caf\u00e9 \\\"ok\\\"?\\nyes\",\"header\":\"\u00fc\",\"mode\":\"text\",\"options\":[],\"custom\":true}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuestionCall call;
        // The reply does not matter here, as only the outgoing request is examined.
        call.run(c.arguments, Reply::unanswered(), c.call_id);
        // Must be an ASSERT: the next lines index the first entry, which would be out of bounds if
        // nothing had been asked.
        ASSERT_EQ(call.front_end->asked.size(), 1u);
        EXPECT_EQ(call.front_end->asked[0].first, "request_user_input");
        EXPECT_EQ(call.front_end->asked[0].second, c.payload);
    }
}

// Both calls share one front end, so the final check on `asked` covers the missing options as well
// as the broken JSON.
TEST(RequestUserInputTool, BadArgumentsAreRefusedWithoutAsking) {
    QuestionCall call;
    kernel::ToolResult result = call.run(R"({"question":"Pick","mode":"single"})", Reply::unanswered());
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "request_user_input: single/multiple mode requires a non-empty `options` array");
    result = call.run("{not json", Reply::unanswered());
    EXPECT_TRUE(result.is_error);
    // rfind with position 0 is a "starts with" test. The rest of the message is left open, and the
    // output is printed on failure.
    EXPECT_EQ(result.output.rfind("invalid request_user_input arguments: ", 0), 0u) << result.output;
    EXPECT_TRUE(call.front_end->asked.empty());
}

// Feeds scripted replies through the tool and compares the text, the number of images and the
// error flag. These texts are also the input of read_answers, so a change of wording here has to
// be matched in the reader.
TEST(RequestUserInputTool, AnswersBecomeResultTexts) {
    // This json type sorts its members by key, which would put `id` first. The expected text
    // starts with `pending_question`, so that order comes from the tool and not from this object.
    const json pending = {{"pending_question", "goal-question-v1"}, {"id", 42}, {"question", {{"question", "Ship?"}}}};
    json other_marker = pending;
    // Differs from `pending` in the marker alone, to show that the marker must match exactly
    // before a reply counts as pending.
    other_marker["pending_question"] = "goal-question-v2";
    const std::string declined(kNoAnswerProvided);
    struct Case {
        std::string name;
        std::string arguments;
        std::optional<Reply> reply;  // none: no front end at all
        std::string text;
        // How many images the result itself carries, which can differ from the number its text
        // mentions.
        std::size_t images = 0;
        bool error = false;
    };
    // Parts are joined by ", and " in the order selected, answered, attached. Blank typed text is
    // dropped beside a label but written when it stands alone. A response must say `declined:
    // false` to count as an answer. With several questions, one response lacking that member
    // discards even the readable ones before it. The short declined sentence for a whole list
    // appears only when each question has a response and all are declined; if one is missing, the
    // lines are written out.
    const std::vector<Case> cases{
        {"no front end", kOne, std::nullopt, "Interactive questions are not supported in this environment.", 0, true},
        {"received but never answered", kOne, Reply::unanswered(), declined},
        {"answered with null", kOne, Reply::answered_with(nullptr), declined},
        {"front-end failure", kOne, Reply::answered_with({{"question_error", "no terminal"}}), "no terminal", 0, true},
        {"a failure that is not text is ignored", kOne,
         Reply::answered_with({{"question_error", 3}, {"declined", false}, {"selected", {"Yes"}}}), R"(User selected: "Yes")"},
        {"pending", kOne, Reply::answered_with(pending),
         R"({"pending":{"pending_question":"goal-question-v1","id":42,"question":{"question":"Ship?"}},"guidance":)"
         R"("The user has NOT answered. This is not consent or authorization. Continue only work independent of this )"
         R"(answer, state any reversible assumptions, and do not repeat the question. If nothing can proceed )"
         R"(independently, report what is blocked and end this turn; the goal will be retained. A later answer )"
         R"(arrives as a new user message."})"},
        {"selected, typed and attached", kOne, Reply::answered_with(response({"A", "B"}, "fine", 2)),
         R"(User selected: "A", "B", and User answered: "fine", and User attached 2 images)", 2},
        {"one image", kOne, Reply::answered_with(response({}, "x", 1)), R"(User answered: "x", and User attached 1 image)", 1},
        {"a blank typed text beside a label is not written", kOne, Reply::answered_with(response({"A"}, "  ")),
         R"(User selected: "A")"},
        {"a blank typed text alone is", kOne, Reply::answered_with(response({}, "  ")), R"(User answered: "  ")"},
        {"an empty typed text alone", kOne, Reply::answered_with(response({}, "")), R"(User answered: "")"},
        {"nothing at all", kOne, Reply::answered_with({{"declined", false}}), "User selected nothing."},
        {"no declined member counts as declined", kOne, Reply::answered_with({{"selected", {"Yes"}}}), declined},
        {"declined", kOne, Reply::answered_with(response({"Yes"}, "x", 1, /*declined=*/true)), declined},
        {"quotes and line feeds are escaped", kOne, Reply::answered_with(response({"say \"hi\""}, "a\nb\\")),
         R"(User selected: "say \"hi\"", and User answered: "a\nb\\")"},
        {"three questions, two answered", kThree,
         Reply::answered_with({{"responses", {response({}, "Ada"), response({"red", "blue"}, std::nullopt, 1)}}}),
         "Q1 (Name): User answered: \"Ada\"\nQ2 (Colour): User selected: \"red\", \"blue\", and User attached 1 image\n"
         "Q3 (Size): No answer (declined).",
         1},
        {"all declined", kTwo, Reply::answered_with({{"responses", {response({}, "x", 1, true), response({}, "y", 0, true)}}}),
         declined},
        {"one declined, one missing", kTwo, Reply::answered_with({{"responses", {response({}, "x", 1, true)}}}),
         "Q1 (A): No answer (declined).\nQ2 (B): No answer (declined).", 1},
        {"images of declined and extra responses travel along", kTwo,
         Reply::answered_with({{"responses", {response({}, "x", 1, true), response({}, "y"), response({}, "z", 2)}}}),
         "Q1 (A): No answer (declined).\nQ2 (B): User answered: \"y\"", 3},
        {"an unreadable response voids the list", kTwo,
         Reply::answered_with({{"responses", {response({}, "x"), {{"selected", {"A"}}}}}}),
         "Q1 (A): No answer (declined).\nQ2 (B): No answer (declined)."},
        {"a pending look-alike is no answer for several questions", kTwo, Reply::answered_with(other_marker),
         "Q1 (A): No answer (declined).\nQ2 (B): No answer (declined)."},
        {"a pending look-alike is declined for one question", kOne, Reply::answered_with(other_marker), declined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuestionCall call;
        kernel::ToolResult result = call.run(c.arguments, c.reply);
        EXPECT_EQ(result.output, c.text);
        // For several questions the images of the entire list are gathered, whether or not a line
        // mentions them: one from a declined response, none from the second and two from a surplus
        // third make 3. A single declined question, by contrast, drops its image.
        EXPECT_EQ(result.images.size(), c.images);
        // Only a missing front end and a textual `question_error` are errors. Declined, unanswered
        // and pending results are ordinary outcomes.
        EXPECT_EQ(result.is_error, c.error);
    }
}

// What a written answer should read back as.
Answer answered(std::vector<std::string> selected, std::optional<std::string> text, std::uint64_t images = 0) {
    // Images read back as a count only, since the result text holds their number and not their
    // data.
    return Answer{Answer::Answered{std::move(selected), std::move(text), images}};
}
const Answer kDeclined{Answer::Declined{}};

// Round trip: a front-end reply goes through the tool, the text it writes goes through
// read_answers, and the outcome must equal the original answers. This guards the writer and the
// reader against drifting apart.
TEST(RequestUserInputTool, EveryResultTextReadsBackToItsAnswers) {
    // The NUL is appended as a one-character std::string because a NUL inside a C string literal
    // would end the text at that point.
    const std::string combining = "e\u0301 and \u200b and \u00a0 and tab\t and nul" + std::string(1, '\0');
    // A line has the form "Q1 (header): answer", so these headers contain the very "): " that ends
    // a header. A reader that stops at the first one would cut "a): b" after the "a" and take the
    // rest for the answer.
    const std::string tricky_header = R"({"questions":[{"question":"x","header":"see (this): "},)"
                                      R"({"question":"y","header":"a): b"},{"question":"z","header":"it's \"q\""}]})";
    // Line feeds in a header must not move the next question's line.
    const std::string multiline_header = R"({"questions":[{"question":"x","header":"a\nQ2 (b): User answered: \"no\""},)"
                                         R"({"question":"y","header":"c\r\nd"}]})";
    struct Case {
        std::string name;
        std::string arguments;
        json answer;
        // One entry for each question asked; its size is also the count handed to read_answers.
        std::vector<Answer> expected;
    };
    // Most rows return what went in. A blank text beside a label is the exception: it is never
    // written, so it reads back as absent. A pending reply covers the whole call, so kThree yields
    // the same id three times. Where the typed text itself mentions 5 attached images, the count
    // must still be the real 2.
    const std::vector<Case> cases{
        {"labels and typed text with quotes and line feeds", kOne,
         response({"a \"b\"", "c\nd", "back\\slash"}, "line 1\nline 2 \"quoted\""),
         {answered({"a \"b\"", "c\nd", "back\\slash"}, "line 1\nline 2 \"quoted\"")}},
        {"combining marks, invisible and control characters", kOne, response({combining}, combining, 3),
         {answered({combining}, combining, 3)}},
        {"a typed text that mentions attached images", kOne,
         response({}, "x, and User attached 5 images", 2), {answered({}, "x, and User attached 5 images", 2)}},
        {"a label that looks like the separator", kOne, response({"a\", \"b", "c"}, std::nullopt),
         {answered({"a\", \"b", "c"}, std::nullopt)}},
        {"a blank text beside labels reads back as none", kOne, response({"A"}, " "), {answered({"A"}, std::nullopt)}},
        {"a blank text alone", kOne, response({}, " "), {answered({}, " ")}},
        {"nothing selected", kOne, json{{"declined", false}}, {answered({}, std::nullopt)}},
        {"one image", kOne, response({"A"}, std::nullopt, 1), {answered({"A"}, std::nullopt, 1)}},
        {"declined", kOne, response({}, std::nullopt, 0, true), {kDeclined}},
        {"headers holding \"): \"", tricky_header,
         json{{"responses", {response({"A"}, "x): y"), response({}, std::nullopt, 0, true), response({}, "q", 4)}}},
         {answered({"A"}, "x): y"), kDeclined, answered({}, "q", 4)}},
        {"headers holding line feeds", multiline_header,
         json{{"responses", {response({}, "yes"), response({"B"}, std::nullopt)}}},
         {answered({}, "yes"), answered({"B"}, std::nullopt)}},
        {"all declined", kTwo, json{{"responses", {response({}, "x", 0, true), response({}, "y", 0, true)}}},
         {kDeclined, kDeclined}},
        {"pending", kThree,
         json{{"pending_question", "goal-question-v1"}, {"id", 9007199254740991ULL}, {"question", {{"question", "Q"}}}},
         {Answer{Answer::Pending{9007199254740991ULL}}, Answer{Answer::Pending{9007199254740991ULL}},
          Answer{Answer::Pending{9007199254740991ULL}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuestionCall call;
        kernel::ToolResult result = call.run(c.arguments, Reply::answered_with(c.answer));
        // An error text is not an answer, so a failed call stops the row before the reader is
        // tried.
        ASSERT_FALSE(result.is_error) << result.output;
        // The count has to be supplied because the text cannot always reveal it: when everything
        // is declined there is one sentence, which must become two Declined entries for kTwo.
        auto back = read_answers(result.output, c.expected.size());
        ASSERT_TRUE(back) << result.output;
        EXPECT_EQ(*back, c.expected) << result.output;
    }
}

// The escaping that keeps each answer on one line and its end recognizable. Every literal is
// checked in both directions, first written and then read.
TEST(RequestUserInputAnswers, QuotedLiterals) {
    using request_user_input::quoted_literal;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"it's \"x\" \\", R"("it's \"x\" \\")"},
        {std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
        {"e\u0301", R"("e\u{301}")"},
        {"\u200b\u00a0\u2028\u0007\u007f", R"("\u{200b}\u{a0}\u{2028}\u{7}\u{7f}")"},
        {"\u00e9 \u4e2d \U0001F600", "\"\u00e9 \u4e2d \U0001F600\""},
        {"", "\"\""},
    };
    for (const auto& [text, literal] : cases) {
        EXPECT_EQ(quoted_literal(text), literal);
        // Text follows the closing quote directly, so read_quoted must find the end by itself and
        // hand back the remainder untouched. Parsers of longer answers depend on that remainder to
        // go on.
        const std::string followed = literal + "rest";
        auto back = read_quoted(followed);
        ASSERT_TRUE(back) << literal;
        EXPECT_EQ(back->first, text);
        EXPECT_EQ(back->second, "rest");
    }
}

// The reader accepts only the exact form the tool writes. A near miss must give no result at all
// instead of a partial or guessed answer.
TEST(RequestUserInputAnswers, TextsThatAreNotResultsReadAsNone) {
    struct Case {
        std::string text;
        // How many questions the text is supposed to answer. With 2, the lines must be numbered Q1
        // and Q2 in that order.
        std::size_t count;
    };
    // A single stray space after the last literal is enough to reject a text. In the CR row the
    // "\r" stays attached to the first line, so its answer no longer matches the declined
    // sentence.
    const std::vector<Case> cases{
        {R"(User answered: "x"!)", 1},                      // text after the literal
        {R"(User answered: "\u{d800}")", 1},                // a surrogate
        {R"(User answered: "\u{110000}")", 1},              // past the last code point
        {R"(User answered: "\u{}")", 1},                    // no digits
        {R"(User answered: "open)", 1},                     // no closing quote
        {R"(User answered: "ends with \)", 1},              // nothing after the backslash
        {R"(User selected: "a" "b")", 1},                   // no separator
        {R"(User selected: "a", and User answered: "b" )", 1},
        {"Somebody said: \"x\"", 1},
        {"Q1 (A): No answer (declined).", 2},               // too few lines
        {"Q1 (A): No answer (declined).\nQ3 (B): No answer (declined).", 2},  // wrong number
        {"Q1 (A): No answer (declined).\r\nQ2 (B): No answer (declined).", 2},  // CR is no line ending
        {"Q1 (A) No answer (declined).\nQ2 (B): No answer (declined).", 2},
        {"anything", 0},
    };
    for (const Case& c : cases) EXPECT_FALSE(read_answers(c.text, c.count)) << c.text;

    // The last image note counts; one inside the quotes is part of the text.
    auto images = parse_answer_text(R"(User answered: "a, and User attached 9 images", and User attached 2 images)");
    ASSERT_TRUE(images);
    EXPECT_EQ(*images, answered({}, "a, and User attached 9 images", 2));
    // Selecting nothing is still an answer, whereas declining is a separate state; both forms must
    // be readable within one list.
    auto second_declined = read_answers("Q1 (H): User selected nothing.\nQ2 (x): No answer (declined).", 2);
    ASSERT_TRUE(second_declined);
    EXPECT_EQ((*second_declined)[1], kDeclined);
}

// A call counts only if the tool name matches and `goal_question_pending` is the boolean true. The
// string "true", false and a missing member are all turned down.
TEST(RequestUserInputAnswers, GoalQuestionCalls) {
    EXPECT_TRUE(request_user_input::is_goal_question_call("request_user_input", json{{"goal_question_pending", true}}));
    EXPECT_FALSE(request_user_input::is_goal_question_call("ask_user", json{{"goal_question_pending", true}}));
    EXPECT_FALSE(request_user_input::is_goal_question_call("request_user_input", json{{"goal_question_pending", "true"}}));
    EXPECT_FALSE(request_user_input::is_goal_question_call("request_user_input", json{{"goal_question_pending", false}}));
    EXPECT_FALSE(request_user_input::is_goal_question_call("request_user_input", json::object()));
}

TEST(RequestUserInputTool, IdentityAndRegistration) {
    RequestUserInputTool tool;
    // Counts Unicode scalar values, not bytes. Any edit that changes the description's length has
    // to update this number.
    EXPECT_EQ(utf8::scalar_count(tool.description()), 1401u);
    // One check over three flags: it fails as soon as any of them is true. The tool is therefore
    // neither mutating nor read-only, and code must not infer one from the other.
    EXPECT_FALSE(tool.is_mutating("{}") || tool.is_read_only() || tool.is_parallel_safe("{}"));
    // The permission key is the argument text itself, unchanged.
    EXPECT_EQ(tool.permission_key(R"({"question":"x"})"), R"({"question":"x"})");
    const json schema = tool.input_schema();
    // A call may carry either a single question or a `questions` array, so neither can be required
    // at the top level. The list items do have required members.
    EXPECT_FALSE(schema.contains("required"));
    // Matches the payload test, where a fifth question is left out.
    EXPECT_EQ(schema["properties"]["questions"]["maxItems"], 4);
    // JSON arrays compare in order, so swapping the two names would fail even though the schema
    // would mean the same.
    EXPECT_EQ(schema["properties"]["questions"]["items"]["required"], json({"header", "question"}));
    // The single form and the list form must describe a question identically, otherwise a model
    // would see different rules for the same member.
    for (const char* key : {"header", "question", "mode", "options"})
        EXPECT_EQ(schema["properties"][key], schema["properties"]["questions"]["items"]["properties"][key]) << key;
    EXPECT_EQ(schema["properties"]["options"]["items"]["required"], json({"label"}));
    EXPECT_EQ(schema["properties"]["mode"]["enum"], json({"single", "multiple", "text"}));

    kernel::ToolRegistry registry;
    register_builtin_tools(registry, /*allow_images=*/false, config::ProductDirs{});
    // The expectation is read from the same environment as the registration, so the test holds
    // whether the switch is on or off where it runs.
    const bool on = builtin_switch_on("QUORVEL_REQUEST_USER_INPUT", process_env());
    EXPECT_EQ(registry.find("request_user_input") != nullptr, on);
}

}  // namespace
}  // namespace quorvel::capabilities::tools
