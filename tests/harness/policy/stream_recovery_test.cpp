// Stream recovery in whole turns over the wire: a broken stream's text is kept and continued from,
// within the turn's limit and the shared budget, and the give-up texts say why it stopped.
#include <gtest/gtest.h>

#include "harness/plugins/policy_rows.hpp"
#include "i18n/lookup.hpp"
#include "policy_support.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using kernel::session::NoticeKind;
using test_peers::ScriptedReply;
namespace sse = test_peers::chat_sse;

// Expected texts go through the same message lookup with the language pinned to English, so the
// tests hold the message id and its arguments rather than a copy of the wording.
std::string english(const i18n::TextMsg& msg) { return i18n::tr_text_in(i18n::UiLanguage::English, msg).into_string(); }

// A stream that sends `chars` characters of text and then loses its connection.
ScriptedReply broken_after(std::size_t chars) {
    std::vector<std::string> pieces;
    // Text goes out in pieces of at most 50 characters, and min trims the last one: 300 gives six
    // full pieces, 120 would give 50, 50 and 20, and 0 gives none.
    for (std::size_t sent = 0; sent < chars; sent += 50) pieces.push_back(sse::content(std::string(std::min<std::size_t>(50, chars - sent), 'w')));
    ScriptedReply r = sse::reply(pieces);
    r.cut_after_chunks = ScriptedReply::Cut::close;
    return r;
}

// Each test calls start() before send() or notices(), because harness is null until then. It is
// declared last so that it is destroyed before the server, environment and clock it was built
// with.
class StreamRecoveryTurns : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    SleepLog clock;
    std::unique_ptr<WireTurn> harness;

    // Builds a new harness but keeps the server and clock, so a second call in one test still sees
    // the earlier requests and sleeps. A failed ASSERT here only leaves start(), not the test that
    // called it.
    void start(const std::string& config = "", bool with_retry = false) {
        harness = std::make_unique<WireTurn>(chat_provider(server, env), std::vector<std::shared_ptr<kernel::AgentTool>>{},
                                             LoopRow{}, "streams");
        // The retry row is what brings in the two-second waiting budget, and it is mounted ahead
        // of the recovery row.
        if (with_retry) ASSERT_TRUE(harness->mount(policy::llm_retry_row(clock), config_of("recovery_wait_secs = 2")));
        ASSERT_TRUE(harness->mount(policy::llm_stream_recovery_row(clock), config_of(config)));
    }
    // Pairs come out in log order, so comparing the whole vector checks the order and number of
    // notices as well as their texts.
    std::vector<std::pair<NoticeKind, std::string>> notices() const {
        std::vector<std::pair<NoticeKind, std::string>> out;
        for (const auto& n : harness->logged<kernel::session::ev::Notice>()) out.emplace_back(n.notice, n.detail);
        return out;
    }
};

TEST_F(StreamRecoveryTurns, ABrokenStreamIsKeptAndContinuedFrom) {
    start();
    server.push(broken_after(300));
    server.push(chat_text("and the rest"));
    TurnOutcome out = harness->send("write a lot");
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
    // The reply holds only the continuation. The 300 characters sent before the break are in the
    // first logged assistant message, which is checked next.
    EXPECT_EQ(out.reply, "and the rest");
    const auto messages = harness->logged<kernel::session::ev::AssistantMessage>();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, std::string(300, 'w'));
    ASSERT_TRUE(messages[0].meta);
    // The kept part is logged as a message of its own, and this finish reason tells it apart from
    // a completed one.
    EXPECT_EQ(messages[0].meta->finish_reason, "error");
    EXPECT_EQ(notices(), (std::vector<std::pair<NoticeKind, std::string>>{
                             {NoticeKind::ProviderRetry, english(i18n::TextMsg(i18n::TextMsgId::ConnectionInterruptedProgressPreserved,
                                                                               {std::uint64_t{1}, std::uint64_t{1}, std::uint64_t{3}}))},
                             {NoticeKind::StreamRecovered, english(i18n::TextMsg(i18n::TextMsgId::RecoveredFromTheInterrupted))}}));
    const auto injected = harness->logged<kernel::session::ev::Injected>();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].text, policy::kStreamContinuationPrompt);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
    // The resent request carries the kept text and the prompt after it.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find(std::string(300, 'w')), std::string::npos);
}

TEST_F(StreamRecoveryTurns, TheFourthBreakOfATurnGivesUpNamingTheLimit) {
    start();
    // Breaks one to three are each followed by a wait, 1 s, 2 s, then 4 s. The fourth finds the
    // limit of three used up, so the turn ends with no further sleep and needs no fifth reply.
    for (int i = 0; i < 4; ++i) server.push(broken_after(100));
    TurnOutcome out = harness->send("write a lot");
    EXPECT_EQ(out.stop, kernel::StopReason::ProviderError);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
    ASSERT_TRUE(out.message);
    const std::string limit = english(i18n::TextMsg(i18n::TextMsgId::SafelyPreservableContentWas, {std::uint64_t{3}}));
    // The limit text must be the first line. What follows the newline is left open, so the details
    // of the underlying error may vary.
    EXPECT_TRUE(out.message->starts_with(limit + "\n")) << *out.message;
}

TEST_F(StreamRecoveryTurns, GiveUpTextsTable) {
    struct Case {
        const char* name;
        std::string config;
        ScriptedReply reply;
        i18n::TextMsg want;
    };
    // The arguments stop in the middle of a JSON key, so the connection breaks with a tool call
    // that cannot be completed from what arrived.
    ScriptedReply tool_cut = sse::reply({sse::tool_fragment(0, std::string("call_1"), std::string("write_file"), R"({"pa)")});
    tool_cut.cut_after_chunks = ScriptedReply::Cut::close;
    ScriptedReply nothing = sse::reply({});
    nothing.cut_after_chunks = ScriptedReply::Cut::close;
    // Each case must give up at its first break. With max_recoveries = 0 the limit text is reused
    // with 0 as its number, while the other two run on the default config and differ only in what
    // the stream had delivered.
    Case cases[] = {
        {"disabled", "max_recoveries = 0", broken_after(100), i18n::TextMsg(i18n::TextMsgId::SafelyPreservableContentWas, {std::uint64_t{0}})},
        {"a tool call was streaming", "", tool_cut, i18n::TextMsg(i18n::TextMsgId::ResponseInterruptedWithIncomplete)},
        {"nothing to continue from", "", nothing, i18n::TextMsg(i18n::TextMsgId::ResponseInterruptedWithoutEnough)},
    };
    // Every case gets a fresh harness, but the clock is shared. As no case may sleep, the log has
    // to stay empty through the whole loop, and a sleep in one case would fail the later ones too.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.config);
        server.push(c.reply);
        TurnOutcome out = harness->send("go");
        ASSERT_TRUE(out.message);
        EXPECT_TRUE(out.message->starts_with(english(c.want) + "\n")) << *out.message;
        EXPECT_TRUE(clock.sleeps().empty());
    }
}

TEST_F(StreamRecoveryTurns, AnErrorWithAStatusIsNeverContinued) {
    start();
    server.push(ScriptedReply::json(500, R"({"error":{"message":"upstream broke"}})"));
    TurnOutcome out = harness->send("go");
    ASSERT_TRUE(out.message);
    EXPECT_EQ(out.message->find("Automatic recovery"), std::string::npos) << *out.message;
    // One request means the failed call was not sent again. Only the recovery row is mounted here,
    // so no retry row could have resent it either.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(StreamRecoveryTurns, TheSharedBudgetRefusingEndsRecoveryWithItsText) {
    start("", /*with_retry=*/true);  // two seconds of waiting: the second continuation (2 s after 1 s) does not fit
    server.push(broken_after(100));
    server.push(broken_after(100));
    TurnOutcome out = harness->send("go");
    ASSERT_TRUE(out.message);
    EXPECT_NE(out.message->find("(request recovery budget exhausted (Waiting"), std::string::npos) << *out.message;
    // The refused wait must not reach the clock, so the log shows only the first second.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
}

}  // namespace
}  // namespace quorvel::harness
