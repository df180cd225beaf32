// The cut-over from the legacy layout: the title event and header it builds, the sidecars it
// copies, a failure before the index that leaves the legacy layout in force, and legacy files
// moved aside.
#include "capabilities/session/cutover.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/legacy_fixture.hpp"
#include "capabilities/session/paths.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
using kernel::SessionSnapshot;
namespace fs = std::filesystem;
namespace ks = kernel::session;

// Builds the session in memory only; tests that need files on disk seed them separately from its
// meta and snapshot.
LoadedSession legacy_session(std::string name, bool user_renamed, int turns) {
    LoadedSession s{native_meta("s1"), qa_turns(turns), PresentationFile{}};
    s.meta.name = std::move(name);
    s.meta.user_renamed = user_renamed;
    return s;
}

TEST(CutOver, TitleEventFollowsTheConvertedConversation) {
    struct Case {
        std::string name;
        bool user_renamed;
        int turns;
        std::optional<ks::EventRecord> title;  // the last record, when a title is expected
    };
    // Keyed by turn number, each value holding start and end. Turn 2 has no start and turn 3 no
    // entry, which the timestamp check at the end relies on.
    const std::map<std::uint64_t, TurnTimes> times = {{1, {1000, 2000}}, {2, {std::nullopt, 5000}}};
    // A title comes last, after three records per turn: with two turns it is record 7 (2 * 3 + 1),
    // names turn 2 and takes that turn's end, 5000. With no turns it is record 1 at time 0. The
    // name is trimmed, and a blank name or "session-s1" for session s1 yields no title, even when
    // marked as renamed by the user.
    const Case cases[] = {
        {"  Fix the parser ", true, 2, ks::EventRecord{ks::ev::Titled{2, "Fix the parser", true}, 7, 5000}},
        {"Named by the model", false, 1, ks::EventRecord{ks::ev::Titled{1, "Named by the model", false}, 4, 2000}},
        {"Empty conversation", true, 0, ks::EventRecord{ks::ev::Titled{0, "Empty conversation", true}, 1, 0}},
        {"session-s1", true, 1, std::nullopt},
        {"   ", true, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto records = cutover_events(legacy_session(c.name, c.user_renamed, c.turns), times);
        // This has to be fatal: calling back() on an empty list would be undefined.
        ASSERT_EQ(records.size(), std::size_t(c.turns) * 3 + (c.title ? 1 : 0)) << c.name;
        if (c.title) {
            EXPECT_EQ(records.back(), *c.title) << c.name;
        }
    }
    // A turn without a start time opens at its end; one the transcript lacks stays at 0.
    const auto stamped = cutover_events(legacy_session("session-s1", false, 3), times);
    // Three records per turn: turn 1 gives 1000, 1000, 2000, so only its last record carries the
    // end time. Turn 2 falls back to its end, 5000, for all three, and turn 3 gives zeros.
    std::vector<std::uint64_t> at;
    for (const auto& r : stamped) at.push_back(r.at);
    EXPECT_EQ(at, (std::vector<std::uint64_t>{1000, 1000, 2000, 5000, 5000, 5000, 0, 0, 0}));
}

TEST(CutOver, HeaderNamesTheForkParentAndNeverANegativeTime) {
    LoadedSession s = legacy_session("x", false, 1);
    // A negative time must become 0 in the header, not wrap round to a huge unsigned value.
    s.meta.created_at = -5;
    s.meta.working_dir = "/w/p";
    // Of the two ids, the header's parent must be "p1", not "root". The counts given here don't
    // reach the header either: inherited stays 0.
    s.meta.fork_info = ForkInfo{"root", "p1", 1, 2, 1};
    // A system message at the front of the conversation supplies the header's context.
    s.snapshot.messages.insert(s.snapshot.messages.begin(), text_message(kernel::Role::System, "Be brief."));
    const ks::SessionHeader h = cutover_header(s);
    EXPECT_EQ(h.version, 15u);
    EXPECT_EQ(h.id, "s1");
    EXPECT_EQ(h.created_at, 0u);
    EXPECT_EQ(h.cwd, "/w/p");
    EXPECT_EQ(h.parent, "p1");
    EXPECT_EQ(h.inherited, 0u);
    EXPECT_EQ(h.context, "Be brief.");
    EXPECT_FALSE(h.member);
}

TEST(CutOver, CopiesOnlyTheSidecarsThatExist) {
    // Each legacy extension is paired with the native one its bytes are copied to.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"ui.json", "ui"}, {"rewind.json", "rewind"}, {"rewind.txn.json", "rewind.txn"}, {"todos.json", "todos"}};
    // One, none and all four sidecars: a missing one must neither fail the cut-over nor produce an
    // empty native file.
    for (const std::set<std::string>& present :
         {std::set<std::string>{"todos.json"}, std::set<std::string>{}, std::set<std::string>{"ui.json", "rewind.json",
                                                                                             "rewind.txn.json", "todos.json"}}) {
        TempDir dir;
        const LoadedSession s = legacy_session("x", false, 1);
        seed_legacy(dir.path(), "s1", &s.meta, &s.snapshot, nullptr);
        for (const auto& ext : present) write_plain(dir / ("s1." + ext), "bytes of " + ext);
        ASSERT_TRUE(cut_over_to_native(dir.path(), "s1", s));
        for (const auto& [legacy, native] : pairs) {
            const bool copied = present.count(legacy) > 0;
            EXPECT_EQ(fs::exists(dir / ("s1." + native)), copied) << native;
            if (copied) {
                EXPECT_EQ(read_file(dir / ("s1." + native)), "bytes of " + legacy);
            }
            // The legacy name is gone in both cases, but a .migrated file may appear only where
            // there was something to move.
            EXPECT_FALSE(fs::exists(dir / ("s1." + legacy))) << legacy;
            EXPECT_EQ(fs::exists(dir / ("s1." + legacy + ".migrated")), copied) << legacy;
        }
        EXPECT_TRUE(has_index(dir.path(), "s1"));
    }
}

TEST(CutOver, FailureBeforeTheIndexLeavesTheLegacyLayoutToCutOverAgain) {
    TempDir dir;
    const LoadedSession s = legacy_session("x", false, 2);
    seed_legacy(dir.path(), "s1", &s.meta, &s.snapshot, nullptr);
    write_plain(dir / "s1.todos.json", "[]");
    // The sidecar copy is made before the index, so blocking it stops the cut-over while the
    // legacy files are still in force.
    fs::create_directory(dir / "s1.todos");  // the copy cannot replace a folder

    ASSERT_FALSE(cut_over_to_native(dir.path(), "s1", s));
    // Without an index the session still counts as legacy, which is why the legacy metadata must
    // remain readable under its old name.
    EXPECT_FALSE(has_index(dir.path(), "s1"));
    EXPECT_TRUE(fs::exists(dir / "s1.meta"));
    EXPECT_TRUE(fs::exists(dir / "s1.snapshot"));
    EXPECT_TRUE(read_meta(dir.path(), "s1")) << "still read from the legacy metadata";

    // With the obstacle gone, the same call must succeed over whatever the failed attempt left
    // behind.
    fs::remove(dir / "s1.todos");
    ASSERT_TRUE(cut_over_to_native(dir.path(), "s1", s));
    EXPECT_TRUE(has_index(dir.path(), "s1"));
    EXPECT_EQ(read_file(dir / "s1.todos"), "[]");
    auto log = load_event_state(dir.path(), "s1");
    ASSERT_TRUE(log);
    // Two turns of three records plus one title make 7; a larger count would mean the retry
    // appended to earlier events instead of replacing them.
    EXPECT_EQ(log->size(), 7u) << "two turns and the title";
}

TEST(CutOver, LegacyLeftoversAreMovedAsideWithoutFollowingLinks) {
    TempDir dir;
    const std::vector<std::string> legacy = {"snapshot", "snapshot.inflight", "meta",           "jsonl",
                                             "ui.json",  "rewind.json",       "rewind.txn.json", "todos.json"};
    for (const auto& ext : legacy) write_plain(dir / ("s1." + ext), ext);
    // An older .migrated file is in the way on purpose: the move replaces it.
    write_plain(dir / "s1.meta.migrated", "from an earlier opening");
    write_plain(dir / "s1.events", "native");
    write_plain(dir / "s2.meta", "another session");
    write_plain(dir / "outside", "target");
    // The loop above created a regular file here, and create_symlink fails if the name is taken.
    fs::remove(dir / "s1.jsonl");
    fs::create_symlink(dir / "outside", dir / "s1.jsonl");

    ASSERT_TRUE(migrate_legacy_leftovers(dir.path(), "s1"));
    for (const auto& ext : legacy) {
        // symlink_status examines the entry itself, whereas a plain exists would follow the jsonl
        // link and report on its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ("s1." + ext)))) << ext;
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / ("s1." + ext + ".migrated")))) << ext;
    }
    EXPECT_EQ(read_file(dir / "s1.meta.migrated"), "meta");
    // The link itself is renamed, so its target keeps both place and content.
    EXPECT_TRUE(fs::is_symlink(dir / "s1.jsonl.migrated"));
    EXPECT_EQ(read_file(dir / "outside"), "target");
    EXPECT_EQ(read_file(dir / "s1.events"), "native");
    EXPECT_EQ(read_file(dir / "s2.meta"), "another session");

    // A rename that cannot be done stops the rest.
    write_plain(dir / "s1.snapshot", "again");
    write_plain(dir / "s1.meta", "again");
    fs::remove(dir / "s1.snapshot.migrated");
    // A file can't be renamed onto a directory, so moving s1.snapshot must fail.
    fs::create_directories(dir / "s1.snapshot.migrated" / "full");
    auto failed = migrate_legacy_leftovers(dir.path(), "s1");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(store_error_as<store_err::Io>(failed.error())) << failed.error().to_string();
    // The snapshot is moved before the metadata, so s1.meta still under its old name shows that
    // the run stopped at the first error.
    EXPECT_TRUE(fs::exists(dir / "s1.meta"));
}

}  // namespace
}  // namespace quorvel::capabilities::session
