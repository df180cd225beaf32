// The session_reference tool in whole turns over the wire: a grant only from the person's message
// of the running turn, members refused, the checks of the query, and a slow read given up.
#include "coding/session_reference/session_reference_row.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/policy/policy_support.hpp"
#include "harness/seams.hpp"
#include "coding/session_reference/reference_fixture.hpp"

namespace quorvel::coding::session_reference {
namespace {

using Json = nlohmann::ordered_json;
namespace sse = test_peers::chat_sse;
using testing::kBucket;

// Runs the session_reference tool inside whole model turns against a scripted server. one_call
// stores the prompt as the person's message, lets the scripted model call the tool once and
// returns the first logged result. The tests vary the prompt, the arguments, the parent and the
// options, since the right to read a session comes from the prompt and not from the model's
// arguments. kSource is the bucket and the id joined by a slash, as the tool's source argument
// wants it.
const std::string kSource = std::string(kBucket) + "/s1";
// The link form that grants access: a title in brackets, then the scheme and the source. It is
// built from kSource, which therefore has to be defined above it.
const std::string kReference = "@[old](quorvel-session:" + kSource + ")";

// Streams the call as a model would: the first fragment carries the id and the name, the second
// only the arguments, joined to the first by the index 0.
test_peers::ScriptedReply call_reference(const std::string& arguments) {
    return sse::reply({sse::tool_fragment(0, "call-1", "session_reference", ""),
                       sse::tool_fragment(0, std::nullopt, std::nullopt, arguments), sse::finish("tool_calls"),
                       sse::done()});
}

struct ToolOutcome {
    std::string content;
    bool is_error = false;
};

// One turn whose model calls the tool once with `arguments` after the person sent `prompt`.
ToolOutcome one_call(const testing::SessionsBase& sessions, const std::string& prompt, const std::string& arguments,
                     SessionReferenceToolOptions options = {}, std::optional<std::string> parent = std::nullopt) {
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    // The replies are used in this order: the tool call first, then plain text, which ends the
    // turn once the tool's result has gone back to the model.
    server.push(call_reference(arguments));
    server.push(harness::testing::chat_text("done"));
    harness::testing::WireTurn turn(harness::testing::chat_provider(server, env), {}, harness::LoopRow{}, "main",
                                    std::move(parent));
    auto dirs = std::make_shared<config::ProductDirs>();
    // The tool finds the stored sessions through the product folders, so these point at the test's
    // temporary home and are in place before the prompt is sent.
    dirs->user_data_dir = sessions.home.path();
    EXPECT_TRUE(plexus::service::fill<harness::seams::ProductDirsSeam>(turn.root(), dirs));
    auto mounted = turn.mount(session_reference_row(std::move(options)));
    EXPECT_TRUE(mounted) << mounted.error().to_string();
    turn.send(prompt);
    const auto results = turn.logged<kernel::session::ev::ToolResultLogged>();
    // A turn without a tool result counts as an error with its own text, so it can pass neither
    // for a success nor for one of the expected refusals.
    if (results.empty()) return {"(no tool result)", true};
    return {results[0].content, results[0].is_error};
}

TEST(SessionReferenceRow, AReferencedSessionIsQueriedAndAnswersItsPage) {
    testing::SessionsBase sessions;
    sessions.add("s1", testing::RecordList().turn("where is the config", "in etc/app.toml").records);
    // The raw strings are cut around kSource, the first ending just after the opening quote of the
    // value, so that the pieces join into one JSON object.
    const ToolOutcome outcome =
        one_call(sessions, "look at " + kReference, R"({"source":")" + kSource + R"(","query":"config"})");
    ASSERT_FALSE(outcome.is_error) << outcome.content;
    const Json page = Json::parse(outcome.content);
    EXPECT_EQ(page["source"], kSource);
    // Only the question holds the word config. The answer comes along as its neighbour, which
    // makes two messages.
    ASSERT_EQ(page["messages"].size(), 2u);
    EXPECT_EQ(page["messages"][1]["text"], "in etc/app.toml");
}

TEST(SessionReferenceRow, Refusals) {
    testing::SessionsBase sessions;
    sessions.add("s1", testing::RecordList().turn("q", "a").records);
    // None of these five sessions is stored and none is the source asked for, yet the refusal is
    // about their number, so the count is checked first.
    const std::string five = "@[a](quorvel-session:" + std::string(kBucket) + "/a) @[b](quorvel-session:" +
                             std::string(kBucket) + "/b) @[c](quorvel-session:" + std::string(kBucket) +
                             "/c) @[d](quorvel-session:" + std::string(kBucket) + "/d) @[e](quorvel-session:" +
                             std::string(kBucket) + "/e)";
    const std::string plain = R"({"source":")" + kSource + R"("})";
    struct Case {
        const char* name;
        std::string prompt;
        std::string arguments;
        std::optional<std::string> parent;
        std::string expected;
    };
    // The first case sends a valid reference, and only the parent makes the difference. In the
    // third the session exists, but the prompt does not name it.
    const std::vector<Case> cases = {
        {"a task child", kReference, plain, "parent-session",
         "Delegated members do not inherit human reference grants; query from the main session"},
        {"five references", five, plain, std::nullopt, "At most 4 session references per message"},
        {"an unreferenced source", "no reference here", plain, std::nullopt,
         "This source was not explicitly referenced in the current user message"},
        {"offset without a sequence", kReference, R"({"source":")" + kSource + R"(","offset":20})", std::nullopt,
         "Pagination requires captured_through_seq from the preceding result"},
        {"limit 11", kReference, R"({"source":")" + kSource + R"(","limit":11})", std::nullopt,
         "Reference query exceeds its parameter limits"},
    };
    for (const Case& c : cases) {
        const ToolOutcome outcome = one_call(sessions, c.prompt, c.arguments, {}, c.parent);
        EXPECT_TRUE(outcome.is_error) << c.name;
        EXPECT_EQ(outcome.content, c.expected) << c.name;
    }
    // Only the argument's name is looked for, as the rest of this message is not fixed here.
    const ToolOutcome unknown = one_call(sessions, kReference, R"({"source":")" + kSource + R"(","extra":1})");
    EXPECT_TRUE(unknown.is_error);
    EXPECT_NE(unknown.content.find("extra"), std::string::npos) << unknown.content;
}

TEST(SessionReferenceRow, ASlowReadIsGivenUpAtTheTimeLimit) {
    testing::SessionsBase sessions;
    SessionReferenceToolOptions options;
    options.time_limit = std::chrono::milliseconds(50);
    // The runner stands in for the real read, so no session needs storing. It sleeps 400 ms
    // against a limit of 50 ms and would then succeed with late, so an error can only come from
    // the limit.
    options.runner = [](const std::filesystem::path&, const std::vector<SessionReference>&, const ReferenceQuery&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return Result<std::string>(std::string("late"));
    };
    const ToolOutcome outcome = one_call(sessions, kReference, R"({"source":")" + kSource + R"("})", options);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.content, "Reference query timed out or failed");
}

}  // namespace
}  // namespace quorvel::coding::session_reference
