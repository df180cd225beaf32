// The suggestion task against the scripted model server: the one request it makes, what it sends
// back, the refusals and the failures that end it quietly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "coding/next_prompt_suggestion/suggest_next_prompt.hpp"
#include "coding/next_prompt_suggestion/suggestion_records.hpp"
#include "harness/policy/policy_support.hpp"
#include "support/captured_log.hpp"

namespace quorvel::coding::next_prompt_suggestion {
namespace {

namespace sse = test_peers::chat_sse;

kernel::Message suggest_msg(kernel::Role role, std::string text) {
    kernel::Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

class SuggestNextPrompt : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    async::Runtime runtime;
    std::vector<kernel::Message> conversation = {suggest_msg(kernel::Role::User, "rename the SECRET-MARKER helper"),
                                                 suggest_msg(kernel::Role::Assistant, "Renamed it.")};

    // Runs one task to its end; what it sent, if anything.
    std::optional<PromptSuggestion> run(std::vector<kernel::Message> messages, Clock& clock = system_clock()) {
        auto [sender, receiver] = async::make_unbounded_channel<PromptSuggestion>();
        SuggestionJob job{std::move(messages), "session-7", harness::testing::chat_provider(server, env),
                          std::move(sender), {3, 9, 12}, &clock};
        runtime.block_on(suggest_next_prompt(std::move(job)));
        auto got = receiver.try_recv();
        return got ? std::optional<PromptSuggestion>(std::move(*got)) : std::nullopt;
    }
};

TEST_F(SuggestNextPrompt, AnAcceptedAnswerComesBackWithOriginAndTicketAfterOneBoundedRequest) {
    quorvel::testing::CapturedLog log(std::string(kSuggestionLogTarget), "suggest-log-");
    server.push(harness::testing::chat_text("\"now run the tests\""));
    EXPECT_EQ(run(conversation), (PromptSuggestion{"now run the tests", "session-7", {3, 9, 12}}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto body = nlohmann::json::parse(requests[0].body);
    ASSERT_EQ(body["messages"].size(), 1U);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_EQ(body["messages"][0]["content"], suggestion_prompt(*conversation_records(conversation)));
    EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.2F);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(suggestion_instruction().size(), 1'138U);
    EXPECT_TRUE(suggestion_instruction().starts_with("Predict the short message the user is most likely to type next."));
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("SECRET-MARKER"), std::string::npos) << line;
}

TEST_F(SuggestNextPrompt, RefusedAnswersAndFailuresSendNothingAndLogWhy) {
    struct Case {
        const char* name;
        test_peers::ScriptedReply reply;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"refused", harness::testing::chat_text("Thanks, that works."), "why=\"Refused\""},
        {"nothing to say", sse::reply({sse::finish("stop"), sse::done()}), "why=\"NothingToSay\""},
        {"refused before sampling", test_peers::ScriptedReply::json(400, R"({"error":{"message":"bad"}})"),
         "side call failed before sampling"},
        {"stream error", sse::reply({sse::content("run"), sse::error_object("overloaded", "server_error")}),
         "side call stream failed"},
    };
    for (const Case& c : cases) {
        quorvel::testing::CapturedLog log(std::string(kSuggestionLogTarget), "suggest-log-");
        server.push(c.reply);
        EXPECT_EQ(run(conversation), std::nullopt) << c.name;
        EXPECT_EQ(log.lines_with(c.logged).size(), 1U) << c.name;
    }
}

TEST_F(SuggestNextPrompt, NoSideCallWithoutAFinishedReplyOrWithAnOverBudgetNewestEntry) {
    kernel::Message calling = suggest_msg(kernel::Role::Assistant, "checking");
    calling.tool_calls = {{"c1", "bash", "{}"}};
    const std::vector<std::vector<kernel::Message>> none = {
        {conversation[0], calling},
        {conversation[0], suggest_msg(kernel::Role::Assistant, "   ")},
        {conversation[0], suggest_msg(kernel::Role::Assistant, std::string(kMessageTextCap, '"'))},
    };
    for (const auto& messages : none) EXPECT_EQ(run(messages), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SuggestNextPrompt, ASideCallPastFifteenSecondsIsGivenUp) {
    quorvel::testing::CapturedLog log(std::string(kSuggestionLogTarget), "suggest-log-");
    test_peers::ScriptedReply stalled;
    stalled.stall_before_headers = true;
    server.push(stalled);
    harness::testing::SleepLog clock;  // every sleep returns at once: the deadline passes first
    EXPECT_EQ(run(conversation, clock), std::nullopt);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(15'000)});
    EXPECT_EQ(log.lines_with("side call timed out").size(), 1U);
}

TEST_F(SuggestNextPrompt, AnAnswerCutOffInItsThinkingIsToldOncePerProcess) {
    quorvel::testing::CapturedLog log(std::string(kSuggestionLogTarget), "suggest-log-", log::Level::info);
    for (int i = 0; i < 2; ++i) {
        server.push(sse::reply({sse::reasoning_content("thinking hard"), sse::finish("length"), sse::done()}));
        EXPECT_EQ(run(conversation), std::nullopt);
    }
    EXPECT_EQ(log.lines_with("was cut off before it reached the answer").size(), 1U);
    EXPECT_TRUE(log.lines_with("NothingToSay").empty());
}

}  // namespace
}  // namespace quorvel::coding::next_prompt_suggestion
