// The coding compactor: requests mapped onto the session compaction service, its plan recorded
// against the log's records (the boundary moved back before a split call, the anchor's material),
// the row's configuration, and a turn that compacts with the conversation's model and resumes compacted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coding/compaction/compaction_coding_row.hpp"
#include "harness/plugins/compaction_plan.hpp"
#include "harness/policy/policy_support.hpp"
#include "harness/scripted.hpp"
#include "kernel/anchored_summary.hpp"

namespace quorvel::coding::compaction {
namespace coding_compactor_test {

namespace kev = kernel::session::ev;
using harness::LogRecord;
using kernel::session::InjectionOrigin;
namespace sse = test_peers::chat_sse;

// Checks the compactor at two levels. The plain tests build a log by hand, assemble it into
// messages that remember their source records, and see how a plan made on message positions
// becomes facts made on record numbers. The row tests then run real turns against two scripted
// model servers, one behind the conversation and one behind the model slot, so the requests each
// received show which model wrote the summary. Entries have to be added in conversation order,
// because their sequence numbers come from their place in the log.
struct Log {
    std::vector<LogRecord> records;
    // Numbers records from 1: the first is stored as 0 + 1, and the size after the push is the
    // same number. Callers keep the returned value to name that record in their expectations.
    std::uint64_t add(harness::SessionEvent e) {
        records.push_back(LogRecord{std::move(e), records.size() + 1, 0});
        return records.size();
    }
    // Only builds the event; the caller still passes it to add. The ids in calls are what later
    // results are matched to.
    kev::AssistantMessage reply(std::uint64_t turn, std::string text, std::vector<kernel::ToolCall> calls = {}) {
        kev::AssistantMessage m;
        m.turn = turn;
        m.text = std::move(text);
        m.tool_calls = std::move(calls);
        return m;
    }
    // Also only builds the event. An id that matches an earlier call answers that call when the
    // log is assembled.
    kev::ToolResultLogged result(std::uint64_t turn, std::string id, std::string content) {
        kev::ToolResultLogged r;
        r.turn = turn;
        r.call_id = std::move(id);
        r.content = std::move(content);
        return r;
    }
};

TEST(CodingCompactor, RequestsMapOntoTheServicesTriggers) {
    using kernel::CompactionStrategy;
    using kernel::CompactionTrigger;
    // Overflow attempts escalate: 0 digests, 1 truncates, and 2 or more summarise, with 200
    // showing that the last step holds for large counts. A request without a focus maps to no
    // focus at all, not to an empty one.
    const std::pair<harness::CompactionKind, CompactionTrigger> cases[] = {
        {harness::ProactiveCompaction{0.9F}, CompactionTrigger::automatic()},
        {harness::RequestedCompaction{"the parser"}, CompactionTrigger::manual("the parser")},
        {harness::RequestedCompaction{}, CompactionTrigger::manual(std::nullopt)},
        {harness::OverflowCompaction{0}, CompactionTrigger::with_strategy(CompactionStrategy::Digest)},
        {harness::OverflowCompaction{1}, CompactionTrigger::with_strategy(CompactionStrategy::Truncate)},
        {harness::OverflowCompaction{2}, CompactionTrigger::with_strategy(CompactionStrategy::OverflowSummary)},
        {harness::OverflowCompaction{200}, CompactionTrigger::with_strategy(CompactionStrategy::OverflowSummary)},
    };
    // The two token figures are the same for every case, so the trigger must follow from the kind
    // alone. The printed index is the variant's alternative, which all the overflow cases share.
    for (const auto& [kind, expected] : cases) EXPECT_EQ(trigger_for({kind, 1000, 10}), expected) << kind.index();
}

TEST(CodingCompactor, ReplacementsNameTheirRecordsAndMadeUpAnswersAreLeftOut) {
    Log log;
    log.add(kev::TurnStart{1});
    const auto user = log.add(kev::UserMessage{1, "look around", {}});
    log.add(log.reply(1, "", {{"a", "read_file", "{}"}, {"b", "grep", "{}"}}));
    const auto result_a = log.add(log.result(1, "a", std::string(900, 'x')));
    log.add(log.reply(1, "ok"));  // "b" is never answered: assembly makes one up
    // The messages are 0 the ask, 1 the two calls, 2 the result of "a", 3 the made-up answer to
    // "b" and 4 the closing reply. The turn start gives no message, so positions and record
    // numbers do not line up.
    const auto input = kernel::message::assemble_with_sources(log.records);
    ASSERT_EQ(input.messages.size(), 5u);
    kernel::message::CompactionPlan plan;
    // Position 2 leads to record 4 and position 0 to record 2. Position 3 has no record behind it
    // and 9 lies past the five messages, so both are dropped and the other two keep the plan's
    // order.
    plan.replacements = {{2, "digest a"}, {3, "digest b"}, {0, "shorter ask"}, {9, "out of range"}};
    plan.notice = "fell back";
    const auto facts = facts_from_plan(log.records, input, plan);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->rewrites, (std::vector<kernel::session::RewrittenText>{{result_a, "digest a"}, {user, "shorter ask"}}));
    // Zero means no span of the log is replaced, as this plan carries no summary.
    EXPECT_EQ(facts->through, 0u);
    EXPECT_EQ(facts->degradation_note, "fell back");

    // The one replacement left names the made-up answer, so no fact remains and the caller gets an
    // empty result instead of an empty record.
    plan.replacements = {{3, "digest b"}};
    EXPECT_FALSE(facts_from_plan(log.records, input, plan)) << "nothing the log can record";
}

TEST(CodingCompactor, TheSummaryBoundaryMovesBackBeforeATurnWhoseCallAKeptResultAnswers) {
    Log log;
    log.add(kev::TurnStart{1});
    log.add(kev::UserMessage{1, "first ask", {}});
    // An older anchor that sits among the injected notes. Its origin sets it apart from the
    // reminder added next, which does have to survive as a note.
    log.add(kev::Injected{1, std::string(kernel::compaction::kAnchorMarker) + "\nolder summary",
                          InjectionOrigin::simple(InjectionOrigin::Kind::CompactionSummary)});
    log.add(kev::Injected{1, "remember the style guide", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder)});
    const auto end_of_one = log.add(log.reply(1, "", {{"g", "grep", "{}"}}));
    log.add(log.result(1, "g", "hits"));
    // This is record 7, so turn_two - 1 is record 6, the grep result that closes turn 1.
    const auto turn_two = log.add(kev::TurnStart{2});
    log.add(kev::UserMessage{2, "second ask", {}});
    log.add(log.reply(2, "", {{"c", "bash", "{}"}}));
    log.add(log.result(2, "c", "built"));
    log.add(log.reply(2, "done"));
    const auto input = kernel::message::assemble_with_sources(log.records);
    // user, summary note, reminder, grep call, grep result, user, bash call, bash result, done
    ASSERT_EQ(input.messages.size(), 9u);

    kernel::message::CompactionPlan plan;
    plan.summary = std::string(kernel::compaction::kAnchorMarker) + "\nSUMMARY";
    // Removes messages 0 to 4. The first kept message is the second ask, no call is parted from
    // its result, and the boundary falls exactly between the turns.
    plan.remove_until = 5;  // everything of turn 1
    auto facts = facts_from_plan(log.records, input, plan);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->through, turn_two - 1);
    // Drawn from the replaced turn only: bash belongs to turn 2, which is kept, so it is not
    // listed among the tools.
    const harness::compaction::AnchorMaterial material{{"first ask"}, {"remember the style guide"}, {"grep"}};
    EXPECT_EQ(facts->summary, harness::compaction::build_anchor(plan.summary, material))
        << "the earlier anchor is not carried as a note";
    // The comparison above would still pass if build_anchor itself changed its layout; this
    // literal pins the wording and spacing of the stored text.
    EXPECT_EQ(facts->summary, std::string(kernel::compaction::kAnchorMarker) +
                                  "\nSUMMARY\n\nRequests in the compacted turns:\n- first ask\n\nNotes from the compacted "
                                  "turns:\n- remember the style guide\n\nTools used: grep\n");

    // Message 7, the bash result, would be kept while its call at 6 was removed. The boundary
    // therefore drops back to the start of turn 2, giving the same record 6 as before.
    plan.remove_until = 7;  // between turn 2's call and its result: the call's turn stays whole
    facts = facts_from_plan(log.records, input, plan);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->through, turn_two - 1);
    // Message 4 is kept and answers the call at 3, so the boundary retreats to the start of turn
    // 1. No whole turn lies before that, and there is nothing to record.
    plan.remove_until = 4;  // between turn 1's call and its result: nothing can be replaced
    EXPECT_FALSE(facts_from_plan(log.records, input, plan));
    (void)end_of_one;
}

class CodingCompactionRow : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    test_peers::ScriptedModelServer side;  // the conversation's model as the slot holds it
    // An empty environment keeps the machine's own variables out of the providers built from it.
    // It and both servers are declared ahead of turn, whose initializer uses them.
    EnvSnapshot env = EnvSnapshot::from_map({});
    // Shared with the mounted row, so a test can put a model in after the mount.
    std::shared_ptr<ConversationModelSlot> slot = empty_model_slot();
    harness::testing::WireTurn turn{harness::testing::chat_provider(server, env), {}, harness::LoopRow{}, "coding"};

    Result<void> mount(std::string_view config) { return turn.mount(compaction_coding_row(slot), harness::testing::config_of(config)); }
    // Looks the provider up in the realm, the way other code would find it, so it has a row to
    // find only after mount.
    std::shared_ptr<harness::CompactionProvider> provider() {
        return harness::service::lookup_compaction(turn.root().core(), turn.root().realm());
    }
};

TEST_F(CodingCompactionRow, ConfigurationAndDescription) {
    const std::string tail = ", or on request, have the conversation's model summarize older turns; on an overflow, "
                             "stub, truncate, then summarize";
    struct Case {
        const char* config;
        std::optional<std::string> error;
        std::string description;
    };
    // A zero limit parses but is refused with its own message, while a word in place of a number
    // is a reader error. keep_turns leaves no trace in the description; a token limit adds a
    // second condition to it.
    const Case cases[] = {
        {"token_limit = 0", std::string(kZeroTokenLimit), ""},
        {"token_limit = \"many\"", std::string("bad config: "), ""},
        {"keep_turns = 4", std::nullopt, "fold old tool output under pressure; past 0.78 of the window" + tail},
        {"token_limit = 50000", std::nullopt,
         "fold old tool output under pressure; past 0.78 of the window or 50000 prompt tokens" + tail},
    };
    for (const Case& c : cases) {
        // Each configuration gets a harness of its own, so the provider looked up below can only
        // come from this case's row.
        harness::testing::WireTurn fresh(harness::testing::chat_provider(server, env), {}, harness::LoopRow{}, "fresh");
        Result<void> mounted = fresh.mount(compaction_coding_row(slot), harness::testing::config_of(c.config));
        if (c.error) {
            ASSERT_FALSE(mounted) << c.config;
            // Finding the text at position 0 amounts to a starts-with check, which leaves the
            // reader's detail after "bad config: " open.
            EXPECT_EQ(mounted.error().to_string().rfind(*c.error, 0), 0u) << mounted.error().to_string();
            continue;
        }
        ASSERT_TRUE(mounted) << c.config;
        auto p = harness::service::lookup_compaction(fresh.root().core(), fresh.root().realm());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->describe(), c.description);
    }
}

TEST_F(CodingCompactionRow, ATurnPastThePressureIsSummarisedByTheConversationModelAndTheNextRequestResumesCompacted) {
    // The slot is still empty at this point and is filled two lines down. The summary must still
    // come from the model put there, so the row has to read the slot when it compacts and not when
    // it mounts.
    ASSERT_TRUE(mount(""));
    // 110,000 of 128,000 tokens is about 0.86, past the 0.78 at which the row begins to summarise.
    const harness::CompactionRequest asked{harness::ProactiveCompaction{0.9F}, 128'000, 110'000};
    *slot->write() = harness::testing::chat_provider(side, env);

    // 200,000 bytes asked in turn 1, and 110,000 prompt tokens reported: turn 2 starts compacted.
    server.push(sse::reply({sse::content("read it all"), sse::finish("stop"), sse::usage(110'000, 10, 0), sse::done()}));
    ASSERT_EQ(turn.send(std::string(200'000, 'w')).reply, "read it all");
    EXPECT_TRUE(provider()->will_summarize(*turn.agent(), asked));
    // The summary and the answer wait on different servers. If the conversation's server were
    // asked for the summary, it would hand out "next" for it and the checks below would fail.
    side.push(harness::testing::chat_text("## Goal\n- read the big file"));
    server.push(harness::testing::chat_text("next"));
    ASSERT_EQ(turn.send("what now?").reply, "next");

    const auto compacted = turn.logged<kev::Compacted>();
    ASSERT_EQ(compacted.size(), 1u);
    EXPECT_TRUE(compacted[0].summary.starts_with(kernel::compaction::kAnchorMarker)) << compacted[0].summary;
    EXPECT_NE(compacted[0].summary.find("## Goal\n- read the big file"), std::string::npos);
    // The big request is listed among the compacted turns, but shortened: the request body checked
    // further down has no run of even 1,000 of its letters.
    EXPECT_NE(compacted[0].summary.find("Requests in the compacted turns:\n- www"), std::string::npos);
    ASSERT_EQ(side.requests().size(), 1u);
    // Request 0 was turn 1, so request 1 is the first one sent after the compaction.
    const auto sent = nlohmann::json::parse(server.requests().at(1).body);
    const std::string body = sent.dump();
    EXPECT_EQ(body.find(std::string(1000, 'w')), std::string::npos) << "the big request went out summarised";
    EXPECT_NE(body.find("read the big file"), std::string::npos);
    // The question that set off the compaction is not folded into the summary; it goes out whole
    // as the last message.
    EXPECT_EQ(sent["messages"].back()["content"], "what now?");
}

// Without a model in the slot, the conversation's own model (the realm's `llm` seam) writes the summary.
TEST_F(CodingCompactionRow, AnEmptySlotFallsBackToTheConversationsModel) {
    ASSERT_TRUE(mount(""));
    server.push(sse::reply({sse::content("read it all"), sse::finish("stop"), sse::usage(110'000, 10, 0), sse::done()}));
    ASSERT_EQ(turn.send(std::string(200'000, 'w')).reply, "read it all");
    const harness::CompactionRequest asked{harness::ProactiveCompaction{0.9F}, 128'000, 110'000};
    EXPECT_TRUE(provider()->will_summarize(*turn.agent(), asked));
    // Both replies come from one server, which hands them out in the order pushed. The summary is
    // requested before the turn's own request, so it has to be queued first.
    server.push(harness::testing::chat_text("## Goal\n- summarised by the conversation model"));
    server.push(harness::testing::chat_text("next"));
    ASSERT_EQ(turn.send("what now?").reply, "next");
    const auto compacted = turn.logged<kev::Compacted>();
    ASSERT_EQ(compacted.size(), 1u);
    EXPECT_NE(compacted[0].summary.find("summarised by the conversation model"), std::string::npos) << compacted[0].summary;
    EXPECT_TRUE(side.requests().empty());
    // Turn 1, the summary and turn 2 make three requests; the compacted one is therefore at index
    // 2.
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests().at(2).body.find(std::string(1000, 'w')), std::string::npos);
}

}  // namespace coding_compactor_test
}  // namespace quorvel::coding::compaction
