// A native session's metadata brought back in line with its log when a conversation rewind's
// events were appended and the process died before the metadata commit that goes with them.
#include "capabilities/session/reconcile_meta.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/open_session.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/presentation.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

namespace ks = kernel::session;
namespace fs = std::filesystem;

// Three finished turns (seqs 1-4, 5-8, 9-12), a note shown after each, the metadata as the last
// turn's end left it: with a statistics entry per turn when `stats`.
void rmeta_three_turns(const fs::path& dir, const SessionLease& lease, bool stats) {
    SessionMeta meta = testing::native_meta("s1");
    ks::SessionHeader header;
    header.id = meta.id;
    ASSERT_TRUE(create_event_session(dir, lease, header, meta));
    std::vector<ks::EventRecord> records;
    PresentationFile shown;
    shown.entries.push_back({DisplayAnchor::at_start(), PresentationRole::Assistant, "welcome"});
    for (std::uint64_t turn = 1; turn <= 3; ++turn) {
        // The count so far is 0, 4 and 8 before turns 1, 2 and 3, so turn 2 takes seqs 5 to 8, and
        // the seq 5 that the rewinds name is its TurnStart.
        const std::uint64_t seq = records.size();
        records.push_back({ks::ev::TurnStart{turn}, seq + 1, 100 * turn});
        records.push_back({ks::ev::UserMessage{turn, "q" + std::to_string(turn), {}}, seq + 2, 100 * turn});
        records.push_back({ks::ev::AssistantMessage{turn, 1, "a" + std::to_string(turn), "", {}, {}, {}}, seq + 3, 100 * turn});
        records.push_back({ks::ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt}, seq + 4, 100 * turn});
        TurnStat stat;
        // Each turn adds a prompt and a reply, so turn 2's entry stands after message 4.
        stat.after_message = 2 * turn;
        stat.turn_id = turn;
        // The turns use 10, 20 and 30 tokens, 60 in all; the test of a lost commit checks that
        // sum.
        stat.total_tokens = static_cast<std::uint32_t>(10 * turn);
        if (stats) meta.turn_stats.push_back(stat);
        shown.entries.push_back({DisplayAnchor::after_turn(turn), PresentationRole::Assistant, "note " + std::to_string(turn)});
    }
    ASSERT_TRUE(append_events(dir, lease, records));
    // Counts entries, not turns: 3 with statistics and 0 without, although the log holds three
    // turns either way.
    meta.turn_count = static_cast<std::uint32_t>(meta.turn_stats.size());
    meta.message_count = 6;
    // Equals the time of turn 3's events, 100 * 3, so a different value after an opening shows
    // that the metadata was written again.
    meta.updated_at = 300;
    ASSERT_TRUE(write_index(dir, meta));
    ASSERT_TRUE(write_presentation(dir, "s1", shown));
}

// Returns the texts in stored order, so comparing them checks the order as well as which entries
// remain. The session must already have a presentation, as rmeta_three_turns leaves it.
std::vector<std::string> rmeta_notes(const fs::path& dir) {
    std::vector<std::string> notes;
    for (const PresentationEntry& e : load_presentation_opt(dir, "s1").value()->presentation.entries)
        notes.push_back(e.text);
    return notes;
}

TEST(ReconcileRewoundTurns, OpeningFinishesTheMetadataOfARewindWhoseCommitWasLost) {
    struct Case {
        const char* name;
        bool stats;
        ks::SessionEvent appended;
        std::vector<std::uint64_t> kept_turns;  // of three; all three: nothing changes
    };
    // A rewind names the seq of the first turn it takes away: 5 drops turns 2 and 3, 9 drops only
    // turn 3. The compaction through seq 8 covers turns 1 and 2 but takes none away, so their
    // entries must stay.
    const Case cases[] = {
        {"rewound to turn 2", true, ks::ev::Rewound{3, 5, ks::RewindScope::Conversation}, {1}},
        {"rewound to turn 3", true, ks::ev::Rewound{3, 9, ks::RewindScope::Conversation}, {1, 2}},
        {"rewound to turn 2, no statistics kept", false, ks::ev::Rewound{3, 5, ks::RewindScope::Conversation}, {1}},
        {"turns 1 and 2 compacted", true, ks::ev::Compacted{3, 8, "summary", 0}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // Declared after the directory, so it is destroyed first, while the directory still
        // exists. The same lease serves both openings below.
        auto lease = acquire_lease(dir.path(), "s1").value();
        rmeta_three_turns(dir.path(), *lease, c.stats);
        // The mutation's events reached the log; the process died before its metadata commit.
        ASSERT_TRUE(append_events(dir.path(), *lease, {{c.appended, 13, 5000}}));
        // Taken after the append, so any difference found later comes from the opening alone.
        const std::string index_before = testing::read_file(dir / "s1.index");
        const std::string ui_before = testing::read_file(dir / "s1.ui");

        ASSERT_TRUE(open_under_lease(dir.path(), *lease));
        // The compaction case must leave both files the same byte for byte, which also rules out a
        // rewrite that only moves updated_at.
        if (c.kept_turns.size() == 3) {
            EXPECT_EQ(testing::read_file(dir / "s1.index"), index_before);
            EXPECT_EQ(testing::read_file(dir / "s1.ui"), ui_before);
            continue;
        }
        // Read back from disk, because the point is what the opening stored and not what it holds
        // in memory.
        const SessionMeta meta = read_meta(dir.path(), "s1").value();
        std::vector<std::uint64_t> turns;
        std::uint64_t kept_tokens = 0;
        for (const TurnStat& stat : meta.turn_stats) {
            turns.push_back(stat.turn_id);
            kept_tokens += stat.total_tokens;
        }
        // Without statistics there is no entry to keep, so turn_count stays 0 even though turn 1
        // is still in the conversation; message_count is 2 all the same.
        EXPECT_EQ(turns, c.stats ? c.kept_turns : std::vector<std::uint64_t>{});
        EXPECT_EQ(meta.turn_count, turns.size());
        EXPECT_EQ(meta.message_count, 2 * c.kept_turns.size());
        // Rewound to turn 2, turn 1 keeps 10 tokens and the 20 and 30 of the lost turns must turn
        // up in the detached count: 10 + 50 = 60.
        if (c.stats) EXPECT_EQ(kept_tokens + meta.detached_unattributed_tokens, 60u) << "usage moves aside, none is lost";
        // The time of the rewind's own record, not the clock at opening.
        EXPECT_EQ(meta.updated_at, 5000);
        // The welcome is anchored at the start and to no turn, so it outlives every rewind here.
        std::vector<std::string> expected{"welcome"};
        for (const std::uint64_t turn : c.kept_turns) expected.push_back("note " + std::to_string(turn));
        EXPECT_EQ(rmeta_notes(dir.path()), expected);

        // Settled once: the next opening writes nothing.
        const std::string settled = testing::read_file(dir / "s1.index");
        ASSERT_TRUE(open_under_lease(dir.path(), *lease));
        EXPECT_EQ(testing::read_file(dir / "s1.index"), settled);
    }
}

// The log ends in the same rewind as in the test before; only the index differs, already holding
// what the commit writes. The opening must tell the two states apart by the metadata.
TEST(ReconcileRewoundTurns, ARewindWhoseCommitWentThroughIsLeftAlone) {
    testing::TempDir dir;
    auto lease = acquire_lease(dir.path(), "s1").value();
    rmeta_three_turns(dir.path(), *lease, /*stats=*/true);
    ASSERT_TRUE(append_events(dir.path(), *lease, {{ks::ev::Rewound{3, 5, ks::RewindScope::Conversation}, 13, 5000}}));
    // What the commit wrote: turn 1's entry kept, the time of its events, and a note the person
    // added afterwards to a turn that is gone stays theirs.
    SessionMeta meta = read_meta(dir.path(), "s1").value();
    meta.turn_stats.resize(1);
    meta.turn_count = 1;
    meta.message_count = 2;
    meta.updated_at = 5000;
    // Only the index is rewritten. The presentation still has the notes after turns 2 and 3, and
    // the check at the end demands that they stay.
    ASSERT_TRUE(write_index(dir.path(), meta));
    const std::string index_before = testing::read_file(dir / "s1.index");
    const std::string ui_before = testing::read_file(dir / "s1.ui");
    ASSERT_TRUE(open_under_lease(dir.path(), *lease));
    EXPECT_EQ(testing::read_file(dir / "s1.index"), index_before);
    EXPECT_EQ(testing::read_file(dir / "s1.ui"), ui_before);
}

TEST(ReconcileRewoundTurns, OnlyTurnsTakenAwayByARewindCount) {
    // Builds a turn of three records starting at `seq`: turn 1 at 1 takes 1 to 3, turn 2 at 4
    // takes 4 to 6.
    const auto turn_records = [](std::uint64_t turn, std::uint64_t seq) {
        return std::vector<ks::EventRecord>{{ks::ev::TurnStart{turn}, seq, 0},
                                            {ks::ev::UserMessage{turn, "q", {}}, seq + 1, 0},
                                            {ks::ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt}, seq + 2, 0}};
    };
    std::vector<ks::EventRecord> log = turn_records(1, 1);
    for (auto& r : turn_records(2, 4)) log.push_back(r);
    EXPECT_TRUE(rewound_turn_ids(log).empty());
    // Covers turn 1, seqs 1 to 3, and still adds no id to the set.
    log.push_back({ks::ev::Compacted{2, 3, "summary", 0}, 7, 0});
    EXPECT_TRUE(rewound_turn_ids(log).empty()) << "compaction is no rewind";
    // Goes back to seq 4, the start of turn 2; turn 1 lies before it and is not in the set.
    log.push_back({ks::ev::Rewound{2, 4, ks::RewindScope::Conversation}, 8, 0});
    EXPECT_EQ(rewound_turn_ids(log), (std::set<std::uint64_t>{2}));
    // Turn 3 starts at seq 9, after the rewind at 8, so the rewind does not reach it.
    for (auto& r : turn_records(3, 9)) log.push_back(r);
    EXPECT_EQ(rewound_turn_ids(log), (std::set<std::uint64_t>{2})) << "a later turn stays";
}

// The log is scanned for a rewind in blocks before anything is parsed: a rewind whose kind lies
// across two blocks must still be found.
TEST(ReconcileRewoundTurns, ARewindWhoseNameStraddlesTheScanBlocksIsStillFound) {
    // The cases lie on a block edge of the scan only while this equals the block size the scan
    // uses.
    constexpr std::size_t kScanBlock = 65536;
    // The quotes belong to the pattern, which makes it 9 bytes long.
    const std::string kind = "\"rewound\"";
    // One long note before the rewind, sized so that the rewind's kind starts `shift` bytes
    // before the block edge.
    const auto build = [&](const fs::path& dir, const SessionLease& lease, std::size_t pad) {
        rmeta_three_turns(dir, lease, /*stats=*/true);
        // An 'x' needs no escaping in the log, so each one added to `pad` moves the rewind's line
        // by exactly one byte.
        ASSERT_TRUE(append_events(dir, lease, {{ks::ev::Notice{3, ks::NoticeKind::Compacting, std::string(pad, 'x'), std::nullopt}, 13, 400}}));
        ASSERT_TRUE(append_events(dir, lease, {{ks::ev::Rewound{3, 5, ks::RewindScope::Conversation}, 14, 5000}}));
    };
    // Offset of the kind with a pad of 1000, measured once so that the loop can work out the pad
    // for each wanted offset.
    std::size_t probe_at = 0;
    {
        testing::TempDir dir;
        auto lease = acquire_lease(dir.path(), "s1").value();
        build(dir.path(), *lease, 1000);
        probe_at = testing::read_file(dir / "s1.events").rfind(kind);
        ASSERT_NE(probe_at, std::string::npos);
        // Keeps the unsigned subtraction in the loop from wrapping: `shift` goes up to 10, so at
        // least 16 bytes of room are enough.
        ASSERT_LT(probe_at, kScanBlock - 16);
    }
    // Shift 0 puts the kind right at the edge, 1 to 8 split it across two blocks, 9 ends it at the
    // edge and 10 one byte before.
    for (std::size_t shift = 0; shift <= kind.size() + 1; ++shift) {
        SCOPED_TRACE("kind starts " + std::to_string(shift) + " bytes before the block edge");
        testing::TempDir dir;
        auto lease = acquire_lease(dir.path(), "s1").value();
        // If the probe found the kind at 3000, shift 4 would need it at 65532, which is 62532
        // bytes further on, so the pad becomes 63532.
        build(dir.path(), *lease, 1000 + (kScanBlock - shift - probe_at));
        // Confirms the placement; without it a change in the log's format could leave the kind
        // away from the edge and the test would pass for nothing.
        ASSERT_EQ(testing::read_file(dir / "s1.events").rfind(kind), kScanBlock - shift);
        ASSERT_TRUE(open_under_lease(dir.path(), *lease));
        // The rewind to seq 5 leaves turn 1 alone; had the scan missed it, the count would still
        // be 3.
        EXPECT_EQ(read_meta(dir.path(), "s1").value().turn_count, 1u);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::session
