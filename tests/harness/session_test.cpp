// Session log: numbering, publication, queries, restore, compaction facts and projections.
#include "harness/session.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "captured_log.hpp"
#include "fixture.hpp"
#include "harness/events.hpp"
#include "harness/projections.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Gives each test one agent with an empty log, and `put` to commit to it. `put` returns the new
// record's seq, which many checks rely on.
class SessionTest : public HarnessFixture {
protected:
    AgentRef a = make("a");
    // Refers into the session owned by `a`, so `a` must be declared first and must outlive each
    // use of `s`.
    Session& s = *a->session();
    std::uint64_t put(SessionEvent event) { return commit(a, std::move(event)); }
};

TEST_F(SessionTest, NumbersFromOneAndContinuesAfterRestore) {
    // 0 stands for an empty log, which is why the first record gets seq 1.
    EXPECT_EQ(session::last_seq(s), 0u);
    EXPECT_EQ(put(ev::TurnStart{1}), 1u);
    std::vector<LogRecord> seeded;
    // Seven records carry the turns 2, 4, up to 14. The last turn (14) and the last seq (7)
    // differ, so a restore that confused them would show in the next two checks.
    for (std::uint64_t i = 1; i <= 7; ++i) seeded.push_back(record(i, ev::TurnStart{i * 2}));
    session::restore(s, seeded);
    EXPECT_EQ(s.turn(), 14u);
    EXPECT_EQ(put(ev::TurnStart{15}), 8u);
    EXPECT_EQ(session::log_len(s), 8u);

    // Restoring nothing isn't a no-op: it clears the log, sets the turn back to 0 and starts the
    // numbering at 1 again.
    session::restore(s, {});
    EXPECT_EQ(s.turn(), 0u);
    EXPECT_EQ(put(ev::TurnStart{1}), 1u);
}

TEST_F(SessionTest, RangeQueries) {
    for (int i = 0; i < 5; ++i) put(ev::StepStart{1, static_cast<std::uint32_t>(i)});
    auto seqs = [](const std::vector<LogRecord>& records) {
        std::vector<std::uint64_t> out;
        for (const auto& r : records) out.push_back(r.seq);
        return out;
    };
    using V = std::vector<std::uint64_t>;
    // The lower bound is exclusive in `events_since` and `events_between`. The upper bound is
    // inclusive in `events_through` and `events_between` but exclusive in `events_before`, so
    // between 1 and 3 lie 2 and 3. A range with nothing in it gives an empty list.
    EXPECT_EQ(seqs(session::events_since(s, 0)), (V{1, 2, 3, 4, 5}));
    EXPECT_EQ(seqs(session::events_since(s, 3)), (V{4, 5}));
    EXPECT_EQ(seqs(session::events_since(s, 5)), V{});
    EXPECT_EQ(seqs(session::events_through(s, 2)), (V{1, 2}));
    EXPECT_EQ(seqs(session::events_before(s, 2)), (V{1}));
    EXPECT_EQ(seqs(session::events_before(s, 0)), V{});
    EXPECT_EQ(seqs(session::events_between(s, 1, 3)), (V{2, 3}));
    EXPECT_EQ(seqs(session::log_events(s)), (V{1, 2, 3, 4, 5}));
}

TEST_F(SessionTest, EachCommitPublishedOnceEvenWhenAHandlerCommits) {
    std::vector<std::uint64_t> seen;
    bool nested = false;
    auto ticket = plexus::event::on<EventCommitted>(root, [&](const EventCommitted& e) {
        seen.push_back(e.seq);
        EXPECT_EQ(e.session_id, "a");
        if (!nested) {
            // The flag must be set before the nested commit, because that commit runs this handler
            // again before it returns. Set afterwards, each nested call would commit once more
            // without end.
            nested = true;
            put(ev::Stopped{1});  // a handler may commit: it reads the log without the lock held
        }
    });
    put(ev::TurnStart{1});
    // Record 1 is published and its handler commits record 2, which is published in turn. Each seq
    // shows up once, in log order.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(session::log_len(s), 2u);
}

TEST_F(SessionTest, RequestIdAndPromptTokens) {
    kernel::MessageMeta meta;
    EXPECT_EQ(session::next_request_id(s), 1u);
    EXPECT_EQ(session::last_prompt_tokens(s), 0u);
    put(ev::AssistantMessage{1, 0, "no meta", "", {}, {}, std::nullopt});
    // A reply without meta has no request id, so it doesn't move the counter.
    EXPECT_EQ(session::next_request_id(s), 1u);
    meta.request_id = 4;
    meta.used_tokens = 900;
    put(ev::AssistantMessage{1, 0, "x", "", {}, {}, meta});
    meta.request_id = 2;
    meta.used_tokens = 0;
    put(ev::AssistantMessage{1, 0, "y", "", {}, {}, meta});
    // The next id is one above the highest seen, not above the newest: the ids were 4 and then 2,
    // and the answer is 5.
    EXPECT_EQ(session::next_request_id(s), 5u);
    // The newest reply carries no count, so the one before it answers.
    EXPECT_EQ(session::last_prompt_tokens(s), 900u);
    put(ev::Usage{1, 0, kernel::TokenUsage{1234, 5, 0}});
    // A usage record newer than the replies decides the count: 1234 replaces the 900 found in the
    // older reply.
    EXPECT_EQ(session::last_prompt_tokens(s), 1234u);

    meta.request_id = std::numeric_limits<std::uint64_t>::max();
    put(ev::AssistantMessage{1, 0, "z", "", {}, {}, meta});
    // At the largest value the id stays put; adding one would wrap round to 0.
    EXPECT_EQ(session::next_request_id(s), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(SessionTest, TitleIgnoresInheritedRecords) {
    AgentSpec spec;
    spec.session_id = "child";
    spec.parent_session_id = "a";
    // Only the first of the two seeds counts as inherited. The parent's title is that record, so
    // the child starts without a title until it commits its own, and then the newest one wins.
    spec.inherited = 1;
    spec.seeds = {record(1, ev::Titled{1, "parent title", false}), record(2, ev::TurnStart{2})};
    auto child = create(std::move(spec));
    ASSERT_TRUE(child);
    EXPECT_EQ(session::current_title(*(*child)->session()), std::nullopt);
    commit(*child, ev::Titled{2, "own", false});
    commit(*child, ev::Titled{2, "newer", true});
    EXPECT_EQ(session::current_title(*(*child)->session()), "newer");
}

// A committed reply, or the partial reply of a cancelled one, takes the place of its streamed
// pieces; pieces of other replies, the numbering and the title stay as they were.
TEST_F(SessionTest, StreamedPiecesLeaveOnceTheirReplyIsCommitted) {
    auto chunk = [](std::uint64_t turn, std::uint32_t round, std::string text) {
        return ev::AssistantChunk{turn, round, std::move(text), false};
    };
    // Reads the log afresh on each call, so it shows which records are left at that moment.
    auto kinds = [&] {
        std::vector<std::string> out;
        for (const LogRecord& r : session::log_events(s)) out.emplace_back(kernel::session::event_kind_tag(r.event));
        return out;
    };
    put(ev::TurnStart{1});
    put(chunk(1, 1, "hel"));
    put(ev::Titled{1, "the title", false});
    put(chunk(1, 1, "lo"));
    ev::AssistantMessage reply;
    // Turn and round tie a reply to its pieces, so both must equal those of the chunks above for
    // the chunks to go.
    reply.turn = 1;
    reply.round = 1;
    reply.text = "hello";
    // The commits so far took seqs 1 to 4, with chunks at 2 and 4, and the reply gets 5. Once the
    // chunks are gone, seqs 1, 3 and 5 remain, which is why two records follow seq 2.
    EXPECT_EQ(put(reply), 5u);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"turn_start", "titled", "assistant_message"}));
    EXPECT_EQ(session::current_title(s), "the title");
    EXPECT_EQ(session::events_since(s, 2).size(), 2u) << "seqs keep their gaps";

    put(chunk(1, 2, "half an"));
    EXPECT_EQ(kinds().back(), "assistant_chunk") << "pieces of a reply still streaming stay";
    put(ev::PartialReply{1, 2, "half an", ""});
    EXPECT_EQ(kinds(), (std::vector<std::string>{"turn_start", "titled", "assistant_message", "partial_reply"}));
    // Chunk 6 has been removed, but its number isn't given out again: the partial reply took 7 and
    // the turn's end gets 8.
    EXPECT_EQ(put(ev::TurnEnd{1, kernel::StopReason::Cancelled, std::nullopt}), 8u);
    EXPECT_EQ(session::last_seq(s), 8u);
}

// A reply that never gets committed (the request failed, the turn was stopped without an
// interruption) still takes its streamed pieces with it when its turn ends.
TEST_F(SessionTest, StreamedPiecesOfAnUncommittedReplyLeaveWithTheirTurn) {
    for (kernel::StopReason stop : {kernel::StopReason::ProviderError, kernel::StopReason::Cancelled,
                                    kernel::StopReason::InternalError}) {
        SCOPED_TRACE(static_cast<int>(stop));
        // Empties the log between the stop reasons, so each round starts at seq 1 and the final
        // check on seq 6 holds for all three.
        session::restore(s, {});
        put(ev::TurnStart{1});
        // The two pieces differ in their last flag; both kinds have to leave with the turn.
        put(ev::AssistantChunk{1, 1, "half a ", false});
        put(ev::AssistantChunk{1, 1, "thought", true});
        put(ev::TurnEnd{1, stop, std::nullopt});
        put(ev::TurnStart{2});
        // This piece belongs to turn 2, which is still open, so the end of turn 1 must not have
        // removed it or stopped new pieces from being kept.
        put(ev::AssistantChunk{2, 1, "still streaming", false});
        std::vector<std::string> kinds;
        for (const LogRecord& r : session::log_events(s)) kinds.emplace_back(kernel::session::event_kind_tag(r.event));
        EXPECT_EQ(kinds, (std::vector<std::string>{"turn_start", "turn_end", "turn_start", "assistant_chunk"}));
        EXPECT_EQ(session::last_seq(s), 6u);
    }
}

// The kept conversation is the assembly of the whole log, across commits, history rewrites and
// restores.
TEST_F(SessionTest, KeptConversationFollowsTheLog) {
    // The yardstick: assembles the whole log from scratch, to compare with the conversation that
    // the session keeps up to date.
    auto fresh = [&] { return kernel::message::assemble_from_log(session::log_events(s)); };
    EXPECT_TRUE(session::conversation(s)->empty());
    put(ev::UserMessage{1, "one", {}});
    put(ev::UserMessage{1, "two", {}});
    EXPECT_EQ(*session::conversation(s), fresh());
    const auto unchanged = session::conversation(s);
    // Compares the pointers, not the messages, so an equal but newly built conversation would
    // fail.
    EXPECT_EQ(session::conversation(s), unchanged) << "nothing new: the same conversation, not a copy";
    // Changes a message that is already in the kept conversation. Adding only the new records to
    // it would leave "one" at the front.
    put(ev::MessagesRewritten{1, {{1, "ONE"}}});
    put(ev::UserMessage{1, "three", {}});
    EXPECT_EQ(*session::conversation(s), fresh());
    EXPECT_EQ(session::conversation(s)->front().text, "ONE");
    EXPECT_FALSE(session::has_pinned_specs(s));
    // The restored record has seq 1, as an earlier record did. The old conversation must be
    // dropped entirely, not carried on from its last seq.
    session::restore(s, {record(1, ev::UserMessage{1, "restored", {}})});
    EXPECT_EQ(*session::conversation(s), fresh());
    ASSERT_EQ(session::conversation(s)->size(), 1u);
    EXPECT_EQ(session::conversation(s)->front().text, "restored");
}

// A query without the parameter means 0, as does an explicit 0. Once the name is present its value
// must be plain digits that fit 64 bits, so an empty value, a sign, a trailing letter and a
// 20-digit number past the maximum are errors. Giving the name twice is an error even with equal
// values, while other parameters are ignored.
TEST(AfterCursor, Table) {
    struct Case {
        std::string_view query;
        std::optional<std::uint64_t> expected;  // none: an error
    };
    const Case cases[] = {
        {"", 0},           {"x=1", 0},        {"after=12", 12},      {"a=b&after=3&c", 3},
        {"after=", {}},    {"after", {}},     {"after=-1", {}},      {"after=1x", {}},
        {"after=1&after=1", {}}, {"after=99999999999999999999", {}}, {"after=0", 0},
    };
    for (const Case& c : cases) {
        auto parsed = session::parse_after_cursor(c.query);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.query;
            EXPECT_EQ(*parsed, *c.expected) << c.query;
        } else {
            EXPECT_FALSE(parsed) << c.query;
        }
    }
}

// Each part of the facts that is present becomes one record, in a fixed order: rewrites, then the
// fold, then the note. Facts with no part present commit nothing.
TEST_F(SessionTest, CompactionFactsTable) {
    struct Case {
        const char* name;
        CompactionFacts facts;
        std::vector<std::string_view> kinds;
    };
    const Case cases[] = {
        {"note only", {"", {}, "lossy", 0, 0}, {"notice"}},
        {"all three", {"sum", {{1, "t"}}, "lossy", 3, 2}, {"messages_rewritten", "compacted", "notice"}},
        {"fold only", {"sum", {}, std::nullopt, 2, 0}, {"compacted"}},
        {"nothing", {"", {}, std::nullopt, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        // The cases share one session, so each looks only at the records committed after this
        // point.
        std::uint64_t before = session::last_seq(s);
        session::commit_compaction_facts(core, a->context().realm(), s, c.facts);
        std::vector<std::string_view> kinds;
        // These views are read after the temporary records are gone, so `event_kind_tag` must
        // return text that the event doesn't own.
        for (const auto& r : session::events_since(s, before)) kinds.push_back(kernel::session::event_kind_tag(r.event));
        EXPECT_EQ(kinds, c.kinds) << c.name;
    }
    auto last = session::events_since(s, 0);
    // Index 2 is the fold of the second case: the first case committed one notice and the second
    // put its rewrite before the fold. A case added ahead of it, or a change in its order, moves
    // this index.
    const auto* compacted = std::get_if<ev::Compacted>(&last[2].event);
    ASSERT_NE(compacted, nullptr);
    EXPECT_EQ(compacted->through, 3u);
    EXPECT_EQ(compacted->from, 2u);
}

TEST_F(SessionTest, CompactionFactsAreLoggedOnlyWhenTheLogWasRewrittenOrFolded) {
    // Gives the session a turn other than 0, so the `turn=4` in the expected line has to come from
    // the session.
    a->session()->advance_turn(4);
    {
        // The inner scope ends this capture before the second one starts. A note alone is
        // committed without a log line.
        CapturedLog log;
        session::commit_compaction_facts(core, a->context().realm(), s, {"", {}, "lossy", 0, 0});
        EXPECT_TRUE(log.lines().empty());
    }
    CapturedLog log;
    // In the expected line `rewrites=2` counts the two pairs and `summary_text_bytes=7` is the
    // length of "summary"; the line gives sizes and leaves the texts out.
    session::commit_compaction_facts(core, a->context().realm(), s, {"summary", {{1, "t"}, {2, "u"}}, "lossy", 3, 0});
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               " INFO quorvel_harness::session: context compaction facts committed session_id=\"a\" "
                               "turn=4 log_through=3 rewrites=2 summary_text_bytes=7 folded_through=3"});
}

// Counts the records it sees and keeps their seqs.
class SeqProjector final : public Projector {
public:
    explicit SeqProjector(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    void apply(nlohmann::ordered_json& state, const LogRecord& r) override {
        // A projector's state starts as null, so the first record turns it into an array. Since
        // each seq is appended, a record that is skipped, repeated or out of order shows up in the
        // state.
        if (state.is_null()) state = nlohmann::ordered_json::array();
        state.push_back(r.seq);
    }

private:
    std::string name_;
};

class ProjectionsTest : public HarnessFixture {
protected:
    std::shared_ptr<Projections> projections = std::make_shared<Projections>();
    // The base setup runs first, and the service is in `root` before any test makes an agent, so
    // commits can be folded from the first record on.
    void SetUp() override {
        HarnessFixture::SetUp();
        ASSERT_TRUE(plexus::service::fill<seams::SessionProjections>(root, projections));
    }
    // A missing state becomes the string "absent", so a comparison fails with a readable value
    // instead of reading an empty optional.
    nlohmann::ordered_json state(const std::string& session, const std::string& name) {
        return projections::state(*projections, session, name).value_or(nlohmann::ordered_json("absent"));
    }
};

TEST_F(ProjectionsTest, LateProjectorSeesEarlierRecordsInOrder) {
    auto a = make("a");
    for (int i = 0; i < 10; ++i) commit(a, ev::TurnStart{1});
    // Registered after ten commits: the projector must be handed records 1 to 10 as well as the
    // eleventh, in order and without repeats.
    projections::register_projector(*projections, std::make_shared<SeqProjector>("late"));
    commit(a, ev::TurnStart{2});
    EXPECT_EQ(state("a", "late"), nlohmann::ordered_json({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(projections::cursor(*projections, "a"), 11u);
}

// One realm's projections seen by two agents: each session folds only its own records.
TEST_F(ProjectionsTest, SessionsSharingTheServiceDoNotMoveEachOthersCursor) {
    projections::register_projector(*projections, std::make_shared<SeqProjector>("p"));
    auto a = make("a");
    auto b = make("b");
    for (int i = 0; i < 3; ++i) commit(a, ev::TurnStart{1});
    commit(b, ev::TurnStart{1});
    commit(b, ev::TurnStart{1});
    EXPECT_EQ(state("a", "p"), nlohmann::ordered_json({1, 2, 3}));
    // Each session numbers its records from 1. With a cursor shared between them, the three
    // records of `a` would make records 1 and 2 of `b` look already folded.
    EXPECT_EQ(state("b", "p"), nlohmann::ordered_json({1, 2}));
}

// A projector that throws on one record skips that record alone: it is not retried on every
// later commit, and neither that projector nor the others stop folding the records after it.
TEST_F(ProjectionsTest, AThrowingProjectorSkipsOnlyTheRecordItFailedOn) {
    class Brittle final : public Projector {
    public:
        int calls = 0;
        std::string name() const override { return "brittle"; }
        void apply(nlohmann::ordered_json& state, const LogRecord& r) override {
            // Counted before the throw, so failed attempts are included and a retry would push the
            // total above five.
            ++calls;
            // Throws before touching the state, which therefore still holds what record 1 left
            // there.
            if (r.seq == 2) throw std::runtime_error("cannot fold");
            if (state.is_null()) state = nlohmann::ordered_json::array();
            state.push_back(r.seq);
        }
    };
    auto brittle = std::make_shared<Brittle>();
    projections::register_projector(*projections, brittle);
    // Registered behind the failing projector, to show that the exception doesn't keep later
    // projectors from seeing record 2.
    projections::register_projector(*projections, std::make_shared<SeqProjector>("after"));
    auto a = make("a");
    CapturedLog log;
    for (int i = 0; i < 5; ++i) commit(a, ev::TurnStart{1});
    EXPECT_EQ(state("a", "brittle"), nlohmann::ordered_json({1, 3, 4, 5}));
    EXPECT_EQ(state("a", "after"), nlohmann::ordered_json({1, 2, 3, 4, 5}));
    EXPECT_EQ(brittle->calls, 5);
    // The cursor moves past the failed record too, which is what keeps it from being tried again
    // on the next commit.
    EXPECT_EQ(projections::cursor(*projections, "a"), 5u);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("a projector failed") != std::string::npos; }),
              1);
}

// Four threads commit 200 records each to one session. The events are identical, so only the seqs
// tell them apart, and the state must hold 1 to 800 in order: a lost, doubled or misplaced record
// fails the comparison.
TEST_F(ProjectionsTest, RacingCommitsFoldEveryRecordOnce) {
    projections::register_projector(*projections, std::make_shared<SeqProjector>("p"));
    auto a = make("a");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) commit(a, ev::TurnStart{1});
        });
    // Joined before the state is read, so all 800 commits have returned by then.
    for (auto& t : threads) t.join();
    nlohmann::json expected = nlohmann::json::array();
    for (int i = 1; i <= 800; ++i) expected.push_back(i);
    EXPECT_EQ(state("a", "p"), expected);
}

}  // namespace
}  // namespace quorvel::harness
