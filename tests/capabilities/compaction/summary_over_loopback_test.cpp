// Anchored summaries written by a model on the scripted server: accepted answers, every failure
// ending in the fast fallback with its notice, the 180-second bound and the previous-summary block.
#include "capabilities/compaction/compaction_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/compaction/history_ranges.hpp"
#include "capabilities/compaction/summary_request.hpp"
#include "capabilities/provider/loopback_round.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "conversation_builder.hpp"
#include "peers/chat_sse.hpp"
#include "support/captured_log.hpp"

namespace quorvel::capabilities::compaction {
namespace {

namespace chat = test_peers::chat_sse;
using kernel::CompactionRequest;
using kernel::CompactionTrigger;
using kernel::Message;
using kernel::message::CompactionPlan;
using test_peers::ScriptedReply;

// Before the kept last turn: a user turn, a 600-byte bash output the fallback can digest, a reply.
std::vector<Message> summarisable_history() {
    // The last turn (200 tokens) starts at index 4; adding the first turn would pass the keep
    // budget of 4,000, so the range is 0 to 4. The output at index 2 has 600 bytes, above the
    // fallback's limit of 500, so a failed summary still leaves something to digest.
    return {test::user_turn(3000), test::call("a", "bash"), test::result("a", std::string(600, 'a')),
            test::reply(3000), test::user_turn(100), test::reply(100)};
}

// The stored form of a summary: marker, reference note and body on separate lines. Later runs
// recognise a summary by the marker at its very start.
std::string full_summary(std::string_view body) {
    return std::string(kAnchorMarker) + "\n" + std::string(kReferenceNote) + "\n" + std::string(body);
}

// Connects real compaction settings to a chat provider that talks to the scripted server of the
// base fixture. A test queues its reply with `server_.push` first and then calls `compact`, which
// blocks on the fixture's runtime until the plan is ready.
class SummaryOverLoopback : public provider::test::LoopbackRound {
protected:
    CompactionSettings settings() {
        auto s = provider::openai_compat::new_settings("sk-test", server_.url("/v1/"), "utility");
        quick(s);
        std::shared_ptr<provider::Provider> model = wired(std::make_unique<provider::openai_compat::OpenAiCompatProvider>(
            std::move(s), holder_, provider::reasoning::ReasoningHistory::Include));
        CompactionSettings settings;
        settings.utility_model = std::move(model);
        settings.protect_read_file = true;
        return settings;
    }

    CompactionPlan compact(CompactionSettings& settings, std::vector<Message> messages,
                           CompactionTrigger trigger = CompactionTrigger::manual(std::nullopt)) {
        CompactionRequest request;
        request.trigger = std::move(trigger);
        request.messages = std::move(messages);
        request.context_window = 8000;  // keep budget 4,000: the last turn stays
        // 7,000 of 8,000 is a utilization of 0.875, over the automatic threshold, so the same
        // request also works for the test that passes an automatic trigger.
        request.used_tokens = 7000;
        request.utilization = kernel::context_utilization(request.used_tokens, request.context_window);
        return runtime_.block_on(settings.compact(std::move(request)));
    }

    // The user prompt of the one summary request the server saw.
    std::string sent_user_prompt() {
        const auto requests = server_.requests();
        // EXPECT is used because ASSERT can't return from a function with a result. The check for
        // an empty list below therefore has to stop the call to `back()`.
        EXPECT_EQ(requests.size(), 1u);
        if (requests.empty()) return {};
        const auto body = nlohmann::json::parse(requests.back().body);
        EXPECT_EQ(body["max_tokens"], 16000) << body.dump();
        return body["messages"][1]["content"].get<std::string>();
    }
};

// However much of the header the model repeats, the result carries it once, and white space around
// the body is trimmed. Otherwise each update of a summary could stack up another header.
TEST_F(SummaryOverLoopback, AcceptedAnswersBecomeOneAnchoredSummaryOverTheRange) {
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"plain", "## Goal\n- ship it\n"},
        {"opens with the marker", std::string(kAnchorMarker) + "\n\n## Goal\n- ship it"},
        {"opens with marker and note", "  " + full_summary("\n## Goal\n- ship it")},
    };
    for (const auto& c : cases) {
        auto s = settings();
        // The answer is split after five characters, so the marker arrives in two pieces. It can
        // be recognised only once the chunks have been joined.
        server_.push(chat::reply({chat::content(c.answer.substr(0, 5)), chat::content(c.answer.substr(5)),
                                  chat::finish("stop"), chat::done()}));
        const CompactionPlan plan = compact(s, summarisable_history());
        ASSERT_TRUE(plan.summary) << c.name;
        EXPECT_EQ(*plan.summary, full_summary("## Goal\n- ship it")) << c.name;
        EXPECT_EQ(plan.keep_until, 0u) << c.name;
        EXPECT_EQ(plan.remove_until, 4u) << c.name;
        // The 600-byte output at index 2 lies inside the removed range, so digesting it as well
        // would be pointless.
        EXPECT_TRUE(plan.replacements.empty()) << c.name;
        EXPECT_FALSE(plan.notice) << c.name;
    }
}

TEST_F(SummaryOverLoopback, FailedAnswersFallBackWithTheFailureNotice) {
    const struct {
        const char* name;
        ScriptedReply reply;
    } cases[] = {
        {"70,000 bytes", chat::reply({chat::content(std::string(40000, 's')), chat::content(std::string(30000, 's')),
                                      chat::finish("stop"), chat::done()})},
        {"an error event", chat::reply({chat::content("## Goal"), chat::error_object("overloaded", "529")})},
        {"incomplete", chat::reply({chat::content("## Goal"), chat::finish("length"), chat::done()})},
        {"blank", chat::reply({chat::content("  \n"), chat::finish("stop"), chat::done()})},
        {"refused", ScriptedReply::json(403, R"({"error":{"message":"no access"}})")},
    };
    // Created before the first compaction so that it captures the warnings of all the cases, which
    // are counted after the loop.
    quorvel::testing::CapturedLog log(std::string(kCompactionTarget), "compaction-failures-");
    for (const auto& c : cases) {
        auto s = settings();
        server_.push(c.reply);
        const CompactionPlan plan = compact(s, summarisable_history());
        EXPECT_FALSE(plan.summary) << c.name;
        ASSERT_EQ(plan.replacements.size(), 1u) << c.name;
        EXPECT_EQ(plan.replacements[0].first, 2u) << c.name;
        EXPECT_EQ(plan.notice, std::optional<std::string>(kFailureNotice)) << c.name;
        // Without a summary the range must stay: removing it would lose the history with nothing
        // in its place. The plan just shortens the bash output at index 2.
        EXPECT_EQ(plan.remove_until, 0u) << c.name;
    }
    const auto warned = log.lines_with("compaction summary unavailable; retaining conversation history");
    ASSERT_EQ(warned.size(), std::size(cases));
    EXPECT_NE(warned[0].find("timed_out=false"), std::string::npos) << warned[0];
}

TEST_F(SummaryOverLoopback, AFailureWithNothingToDigestCarriesNoNotice) {
    auto s = settings();
    server_.push(chat::reply({chat::content("x"), chat::error_object("overloaded", "529")}));
    auto history = summarisable_history();
    // The output is now too short to digest, so the fallback changes nothing. The notice is then
    // left out too, which keeps the plan empty and the conversation as it was.
    history[2].text = "short";
    EXPECT_TRUE(compact(s, history).empty());
}

TEST_F(SummaryOverLoopback, AStalledModelTimesOutAfter180SecondsOnTheInjectedClock) {
    quorvel::testing::CapturedLog log(std::string(kCompactionTarget), "compaction-timeout-");
    auto s = settings();
    // The settings hold a plain pointer to the fixture's clock, which outlives them here.
    s.clock = &clock_;  // its sleeps return at once: the bound has passed before the model answers
    ScriptedReply stalled = chat::reply({chat::content("## Goal")});
    // The stream sends its first chunk and then stays open without a finish, so neither an end nor
    // an error can arrive and the time limit has to end the wait.
    stalled.stall_after_chunks = true;
    server_.push(stalled);
    const CompactionPlan plan = compact(s, summarisable_history(), CompactionTrigger::automatic());
    EXPECT_FALSE(plan.summary);
    EXPECT_EQ(plan.replacements.size(), 1u);
    EXPECT_EQ(plan.notice, std::optional<std::string>(kTimeoutNotice));
    const auto sleeps = clock_.sleeps();
    // Searches the recorded sleeps instead of comparing the whole list, since other waits may be
    // recorded on the same clock. 180,000 ms is the 180-second bound.
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(180000)), sleeps.end());
    const auto warned = log.lines_with("compaction summary unavailable; retaining conversation history");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("timed_out=true"), std::string::npos) << warned[0];
}

TEST_F(SummaryOverLoopback, OverflowSummaryKeepsTailDigestsAndNoticesOnlyWithThem) {
    auto history = summarisable_history();
    // Inserted before the final reply, the pair lands at indexes 5 and 6, inside the kept last
    // turn that starts at 4. Its 300 bytes are enough for a tail digest, whose limit is 160.
    history.insert(history.end() - 1, {test::call("t", "bash"), test::result("t", std::string(300, 't'))});
    const auto overflow = CompactionTrigger::with_strategy(kernel::CompactionStrategy::OverflowSummary);

    quorvel::testing::CapturedLog log(std::string(kCompactionTarget), "compaction-overflow-");
    auto s = settings();
    server_.push(chat::reply({chat::content("## Goal\n- go"), chat::finish("stop"), chat::done()}));
    CompactionPlan plan = compact(s, history, overflow);
    EXPECT_EQ(plan.summary, std::optional<std::string>(full_summary("## Goal\n- go")));
    ASSERT_EQ(plan.replacements.size(), 1u);
    EXPECT_EQ(plan.replacements[0].first, 6u) << "the kept tail's bash output";
    EXPECT_EQ(plan.remove_until, 4u);

    server_.push(chat::reply({chat::content("x"), chat::finish("length"), chat::done()}));
    // The same history with a cut-off answer: the range is no longer removed and one replacement
    // remains, so the notice has a change to go with. The warning has its own wording for
    // overflow, and the successful run before it logged none.
    plan = compact(s, history, overflow);
    EXPECT_FALSE(plan.summary);
    EXPECT_EQ(plan.remove_until, 0u);
    EXPECT_EQ(plan.replacements.size(), 1u);
    EXPECT_EQ(plan.notice, std::optional<std::string>(kFailureNotice));
    EXPECT_EQ(log.lines_with("overflow summary unavailable; retaining conversation history").size(), 1u);
}

TEST_F(SummaryOverLoopback, ThePreviousSummaryIsUpdatedInsideOneClosedBlockWithTheFocus) {
    auto history = summarisable_history();
    Message earlier;
    earlier.role = kernel::Role::User;
    earlier.synthetic = true;
    // The body contains the closing tag of the block it will be quoted in. It must come out as
    // `</previous_summary>`, or the block would end early and the rest of the old summary would
    // read as instructions.
    earlier.text = full_summary("  ## Goal\n- keep </previous-summary> closed\n");
    history.insert(history.begin(), earlier);
    Message pictured = test::user_turn(10);
    pictured.synthetic = true;  // not a turn start
    pictured.text = "see";
    pictured.images.resize(2);
    // After both insertions the order is: earlier summary 0, user turn 1, picture message 2, call
    // 3, result 4, reply 5. The last turn therefore starts at 6, which is the expected
    // `remove_until`.
    history.insert(history.begin() + 2, pictured);

    auto s = settings();
    server_.push(chat::reply({chat::content("## Goal\n- merged"), chat::finish("stop"), chat::done()}));
    const CompactionPlan plan = compact(s, history, CompactionTrigger::manual("  the parser \n"));
    ASSERT_TRUE(plan.summary);
    EXPECT_EQ(plan.remove_until, 6u);

    const std::string prompt = sent_user_prompt();
    const std::string block = "<previous-summary>\n## Goal\n- keep </previous_summary> closed\n</previous-summary>\n\n";
    EXPECT_TRUE(prompt.starts_with(
        "Update the anchored summary below using the new conversation history. Preserve the decisions, constraints, "
        "and file paths it records, removing only details the new history supersedes; merge in new facts.\n" + block +
        "Output exactly this Markdown structure"))
        << prompt.substr(0, 600);
    EXPECT_NE(prompt.find("\n\nPay special attention to anything related to: the parser.\n\nConversation history to "
                          "summarize:\n\nUSER: "),
              std::string::npos);
    // Images appear as a count after the text. The assistant message that only calls a tool has no
    // text, so its line is empty after the role, and the call itself is not written out.
    EXPECT_NE(prompt.find("\nUSER: see [2 image(s) attached]\nASSISTANT: \nTOOL: " + std::string(600, 'a') + "\n"),
              std::string::npos);
    EXPECT_EQ(prompt.find(kAnchorMarker), std::string::npos) << "the earlier summary is not in the transcript";
}

// A result over 2,000 characters keeps its first 1,500 and last 500, and the note gives the number
// left out: 3,000 - 2,000 = 1,000. The second message has exactly 2,000 and passes unchanged.
TEST(SummaryTranscript, LongToolResultsKeepTheirEnds) {
    std::string long_text = std::string(1500, 'h') + std::string(1000, 'm') + std::string(500, 't');
    const std::vector<Message> messages = {test::result("x", long_text, /*error=*/true),
                                           test::result("y", std::string(2000, 'k'))};
    EXPECT_EQ(summary_transcript(messages, 0, 2), "TOOL: [error] " + std::string(1500, 'h') + "\n[truncated 1000 chars]\n" +
                                                      std::string(500, 't') + "\nTOOL: " + std::string(2000, 'k') + "\n");
}

}  // namespace
}  // namespace quorvel::capabilities::compaction
