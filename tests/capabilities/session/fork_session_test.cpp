// Forking sessions: the copied log with its inherited count, the fork record of a family, names,
// the clean-up of a repeated fork, legacy parents through the import, and a copy that fails
// midway leaving nothing but the new lease and lock files.
#include "capabilities/session/fork_session.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "capabilities/session/delete_session.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/open_session.hpp"
#include "capabilities/session/presentation.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace fork_session_tests {

using namespace testing;
namespace fs = std::filesystem;
namespace ks = kernel::session;


// The dot after the id keeps similar ids apart: "n" matches "n.index" but not "n1.index". Lease
// and lock files are included, so an empty set means that not even those were made.
std::set<std::string> names_of(const fs::path& dir, const std::string& id) {
    std::set<std::string> out;
    for (const std::string& name : files_in(dir))
        if (name.starts_with(id + ".")) out.insert(name);
    return out;
}

// Returns standard output with its trailing newline, which is why callers compare with text such
// as "40\n". The exit status is dropped and a pipe that can't start gives an empty string, so a
// failing command shows up as a mismatch in the caller.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Builds exactly count records, numbered from 1 without gaps, in the cycle start, user message,
// assistant message, end. Records of one turn share the time 1000 + turn. A count that is not a
// multiple of four stops inside a turn: with 6, records 5 and 6 are the start and user message of
// turn 2, which gets no end. text_bytes sets the size of each message, which tests use to push a
// log past a file-size limit.
std::vector<ks::EventRecord> turns(std::size_t count, std::size_t text_bytes = 8) {
    std::vector<ks::EventRecord> records;
    std::uint64_t seq = 1;
    for (std::uint64_t turn = 1; records.size() < count; ++turn) {
        records.push_back(ks::EventRecord{ks::ev::TurnStart{turn}, seq++, 1000 + turn});
        // The loop condition is tested only once per turn, so each further record needs its own
        // check to keep the total from overshooting.
        if (records.size() < count)
            records.push_back(ks::EventRecord{ks::ev::UserMessage{turn, std::string(text_bytes, 'q'), {}}, seq++, 1000 + turn});
        if (records.size() < count)
            records.push_back(
                ks::EventRecord{ks::ev::AssistantMessage{turn, 1, std::string(text_bytes, 'a'), "", {}, {}, {}}, seq++, 1000 + turn});
        if (records.size() < count) records.push_back(ks::EventRecord{ks::ev::TurnEnd{turn, {}, std::nullopt}, seq++, 1000 + turn});
    }
    return records;
}

// A native parent with the given records, a presentation and counts in its metadata.
void native_parent(const fs::path& dir, const std::string& id, const std::vector<ks::EventRecord>& records,
                   const std::string& name = "my own name") {
    SessionMeta meta = native_meta(id);
    meta.name = name;
    // These counts deliberately need not match the records: 40 records make 10 turns, yet a fork
    // must report 7 and 3. That shows the fork takes them from the metadata and does not recount
    // the log.
    meta.message_count = 7;
    meta.turn_count = 3;
    auto lease = acquire_lease(dir, id);
    // An ASSERT in a helper returns from the helper only. The calling test carries on, so a set-up
    // failure here is usually followed by further failures there.
    ASSERT_TRUE(lease);
    ks::SessionHeader header;
    header.id = id;
    header.cwd = "/w";
    header.context = "CONTEXT";
    ASSERT_TRUE(create_event_session(dir, **lease, header, meta));
    if (!records.empty()) {
        ASSERT_TRUE(append_events(dir, **lease, records));
    }
    PresentationFile presentation;
    presentation.entries.push_back(PresentationEntry{});
    // This text appears in no event, so a fork that shows it must have copied the presentation
    // rather than rebuilt it from the log.
    presentation.entries.back().text = "shown only";
    ASSERT_TRUE(write_presentation(dir, id, presentation));
}

TEST(ForkSession, NativeForkCopiesEveryRecordAfterAnInheritedHeader) {
    TempDir root;
    const fs::path dir = root / "p";
    const auto records = turns(40);
    native_parent(dir, "parent", records);
    auto forked = fork_session(dir, "parent", "n", 1700000000000);
    ASSERT_TRUE(forked) << forked.error().to_string();
    ASSERT_TRUE(forked->lease);
    EXPECT_EQ(forked->lease->id, "n");

    const std::string events = quote(dir / "n.events");
    // The header is the first line of the log, and its inherited field counts the records taken
    // over from the parent.
    EXPECT_EQ(run("head -1 " + events + " | jq .header.inherited"), "40\n");
    // The id, parent and creation time belong to the fork, while the context is carried over from
    // the parent's header.
    EXPECT_EQ(run("head -1 " + events + " | jq -c '[.header.id,.header.parent,.header.created_at,.header.context]'"),
              "[\"n\",\"parent\",1700000000000,\"CONTEXT\"]\n");
    // One header line plus 40 records, one per line.
    EXPECT_EQ(run("wc -l < " + events), "41\n");
    auto copied = load_event_state(dir, "n");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, records);

    const SessionMeta& meta = forked->session.meta;
    EXPECT_EQ(meta.name, "my own name");
    EXPECT_EQ(meta.owner, StorageOwner::Native);
    EXPECT_EQ(meta.created_at, 1700000000000);
    EXPECT_EQ(meta.updated_at, 1700000000000);
    // The parent is not a fork itself, so it serves as both root and parent. After the fork time
    // come the message and turn counts found in its metadata.
    EXPECT_EQ(meta.fork_info, (ForkInfo{"parent", "parent", 1700000000000, 7, 3}));
    EXPECT_EQ(forked->session.presentation.entries.at(0).text, "shown only");
    auto parent = open_session(dir, "parent");
    ASSERT_TRUE(parent);
    EXPECT_EQ(forked->session.snapshot.messages, parent->snapshot.messages);

    // Every new file is private, like every session file.
    for (const char* name : {"n.events", "n.index", "n.ui"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        // The mask drops the file type bits of st_mode and leaves the permissions: read and write
        // for the owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(ForkSession, ForkOfAForkKeepsTheFamilyRootAndPlaceholderNamesFollowTheNewId) {
    TempDir root;
    const fs::path dir = root / "p";
    // "default" counts as a placeholder name, so the fork is not called that but "session-" plus
    // its own id. The same then happens to "session-f1" when f1 is forked, whereas a chosen name
    // such as "my own name" is kept.
    native_parent(dir, "root", turns(4), "default");
    auto first = fork_session(dir, "root", "f1", 10);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->session.meta.name, "session-f1");
    first->lease.reset();
    auto second = fork_session(dir, "f1", "f2", 20);
    ASSERT_TRUE(second) << second.error().to_string();
    // The root is passed down the chain from f1's own fork record, while the parent is the session
    // that was directly forked.
    EXPECT_EQ(second->session.meta.fork_info->root_id, "root");
    EXPECT_EQ(second->session.meta.fork_info->parent_id, "f1");
    EXPECT_EQ(second->session.meta.name, "session-f2");
}

TEST(ForkSession, RepeatAtTheSameTimeRemovesTheEmptyEarlierFork) {
    TempDir root;
    const fs::path dir = root / "p";
    native_parent(dir, "parent", turns(8));
    {
        // The inner scope drops this fork's lease at its end. A fork that is still leased would be
        // left alone by the clean-up tested below.
        auto earlier = fork_session(dir, "parent", "early", 500);
        ASSERT_TRUE(earlier);
    }
    // The earlier attempt stopped before its events were written.
    write_plain(dir / "early.events", "");
    auto other_time = fork_session(dir, "parent", "other", 501);
    ASSERT_TRUE(other_time);
    EXPECT_TRUE(fs::exists(dir / "early.index"));  // another fork time leaves it

    // Same parent and same fork time, 500, as "early", whose log is now empty: this marks "early"
    // as a failed attempt to be cleared. The new id plays no part in the match.
    auto repeat = fork_session(dir, "parent", "again", 500);
    ASSERT_TRUE(repeat) << repeat.error().to_string();
    // The clean-up leaves the lease and lock files in place and removes the rest.
    EXPECT_EQ(names_of(dir, "early"), (std::set<std::string>{"early.lease", "early.meta.lock"}));
    // "other" differs in fork time, 501 against 500, has a log and is still leased by other_time.
    EXPECT_TRUE(fs::exists(dir / "other.index"));
    EXPECT_TRUE(fs::exists(dir / "again.index"));
}

TEST(ForkSession, LegacyParentIsCopiedThroughTheImport) {
    TempDir root;
    const fs::path dir = root / "p";
    // Without options, fs::copy makes the target folder and copies the files directly inside the
    // source, without descending further. It throws on failure, which fails the test.
    fs::copy(legacy_fixture_dir(), dir);
    auto forked = fork_session(dir, "legacy-fixture", "lf", 42);
    ASSERT_TRUE(forked) << forked.error().to_string();
    // A fork of a legacy parent is written in the legacy layout, with no events or index file,
    // although its metadata names Native as the owner.
    EXPECT_EQ(names_of(dir, "lf"), (std::set<std::string>{"lf.lease", "lf.meta", "lf.meta.lock", "lf.snapshot", "lf.ui.json"}));
    auto meta = read_meta(dir, "lf");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->owner, StorageOwner::Native);
    EXPECT_EQ(meta->fork_info->root_id, "legacy-fixture");
    for (const char* name : {"lf.meta", "lf.snapshot", "lf.ui.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    auto parent = open_session(dir, "legacy-fixture");
    ASSERT_TRUE(parent);
    EXPECT_EQ(forked->session.snapshot, parent->snapshot);

    // A repeat at the same time finds no log for the imported fork and removes it.
    forked->lease.reset();
    // The match is again on parent and fork time, 42, so "lf2" takes the place of "lf". The lease
    // had to be dropped first, as a leased fork is not cleared.
    auto again = fork_session(dir, "legacy-fixture", "lf2", 42);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(names_of(dir, "lf"), (std::set<std::string>{"lf.lease", "lf.meta.lock"}));
}

TEST(ForkSession, RefusalsLeaveNoNewSession) {
    TempDir root;
    const fs::path dir = root / "p";
    native_parent(dir, "parent", turns(4));
    auto missing = fork_session(dir, "nobody", "n1", 1);
    ASSERT_FALSE(missing);
    // An unknown parent is refused before even a lease file for the new id appears.
    EXPECT_TRUE(names_of(dir, "n1").empty());

    fs::copy(legacy_fixture_dir(), dir);
    // Taken before the attempt, so that a lease or lock file left by the refusal would show as a
    // difference.
    const std::set<std::string> legacy_before = names_of(dir, "legacy-fixture");
    auto onto_itself = fork_session(dir, "legacy-fixture", "legacy-fixture", 1);
    ASSERT_FALSE(onto_itself);
    EXPECT_TRUE(store_error_as<store_err::InvalidId>(onto_itself.error()));
    EXPECT_EQ(names_of(dir, "legacy-fixture"), legacy_before);
    // Comparing with the fixture's own copy shows that the metadata was not rewritten when the
    // session was named as its own fork.
    EXPECT_EQ(read_file(dir / "legacy-fixture.meta"), read_file(legacy_fixture_dir() / "legacy-fixture.meta"));

    FlockPeer busy(dir / "n2.lease");
    ASSERT_TRUE(busy.held());
    auto in_use = fork_session(dir, "parent", "n2", 1);
    ASSERT_FALSE(in_use);
    EXPECT_TRUE(store_error_as<store_err::SessionInUse>(in_use.error()));
    // Only the index is checked, because the lease file is there anyway: the peer is holding it.
    EXPECT_FALSE(fs::exists(dir / "n2.index"));
}

// The copy runs out of room (a file-size limit in a child process) at the log or, with a small
// log and a large presentation, at the presentation: either way the new session's files go.
TEST(ForkSession, CopyFailingMidwayLeavesOnlyTheNewLeaseAndLock) {
    struct Case {
        const char* where;
        std::size_t events;
        std::size_t shown_bytes;
    };
    // The limit below is 65536 bytes for each file. In the first case 400 events hold 200 messages
    // of 1000 bytes, about 200000 bytes, so the log breaks it. In the second, 4 events hold only 2
    // such messages and fit, while the presentation of 200000 bytes does not.
    for (const Case& c : {Case{"log", 400, 10}, Case{"presentation", 4, 200000}}) {
        SCOPED_TRACE(c.where);
        TempDir root;
        const fs::path dir = root / "p";
        native_parent(dir, "parent", turns(c.events, 1000));
        PresentationFile shown;
        shown.entries.push_back(PresentationEntry{});
        shown.entries.back().text = std::string(c.shown_bytes, 's');
        ASSERT_TRUE(write_presentation(dir, "parent", shown));
        // The limit must bind only the copy. It is set in a child, after the parent session has
        // been written in full, and the test process keeps its own limits.
        const pid_t child = ::fork();
        if (child == 0) {
            // With the signal ignored, a write past the limit fails with EFBIG instead of killing
            // the process, so fork_session sees an error and gets to clean up.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{65536, 65536};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // The result is passed on as an exit code, 3 for a refused copy. Leaving through _exit
            // skips destructors, so the child's copy of the TempDir object does not run its own.
            auto forked = fork_session(dir, "parent", "n", 1);
            ::_exit(forked ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit code, so this check has to come before the code is
        // read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3);
        EXPECT_EQ(names_of(dir, "n"), (std::set<std::string>{"n.lease", "n.meta.lock"}));
    }
}

// Ids that would leave the folder or are not session ids make nothing, anywhere.
TEST(ForkSession, BadNewIdsAreRefusedBeforeAnythingIsMade) {
    TempDir root;
    const fs::path dir = root / "p";
    native_parent(dir, "parent", turns(4));
    const std::set<std::string> before = files_in(dir);
    // Besides paths and dots, the list has an empty id, one with a newline and one of 300
    // characters, longer than the 255 bytes that common file systems allow for a name.
    for (const std::string id : {std::string("../escape"), std::string("a/b"), std::string(), std::string("."),
                                 std::string(".."), std::string("x\ny"), std::string(300, 'x')}) {
        SCOPED_TRACE(id);
        auto forked = fork_session(dir, "parent", id, 3);
        ASSERT_FALSE(forked);
        // The error kind matters: a refusal by the file system would also fail the fork, but it
        // would come after the id had been used in a path.
        EXPECT_TRUE(store_error_as<store_err::InvalidId>(forked.error())) << forked.error().to_string();
    }
    EXPECT_EQ(files_in(dir), before);
    // The session folder is root/p, so "../escape" would have put its files directly in root.
    EXPECT_EQ(files_in(root.path()), (std::set<std::string>{"p"}));
}

// Forks of one parent at one fork time made side by side: the clean-up of each never takes
// another's fork, which is leased while it is made and has a log once made.
TEST(ForkSession, SimultaneousForksAtOneTimeAllSurvive) {
    TempDir root;
    const fs::path dir = root / "p";
    const auto records = turns(40);
    native_parent(dir, "parent", records);
    std::vector<Result<ForkedSession>> results;
    // Every slot exists before the first thread starts, so the vector never reallocates while
    // threads hold references into it. Each thread then assigns only its own element, and no lock
    // is needed.
    for (int i = 0; i < 8; ++i) results.emplace_back(Error("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = fork_session(dir, "parent", "same" + std::to_string(i), 600); });
    // The results may be read only once all writers have finished.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
        results[i]->lease.reset();  // dropped at once, as a caller that gives up would
    }
    // By now no earlier fork is leased, so only their logs keep this clean-up, at the same parent
    // and time 600, from taking them.
    auto later = fork_session(dir, "parent", "later", 600);
    ASSERT_TRUE(later) << later.error().to_string();
    for (int i = 0; i < 8; ++i) {
        auto copied = load_event_state(dir, "same" + std::to_string(i));
        ASSERT_TRUE(copied) << i;
        EXPECT_EQ(*copied, records);
    }
}

// A parent renamed in its metadata after its log took a title: the fork is named as the parent is
// now, not by the copied title event.
TEST(ForkSession, CopiedTitleEventsDoNotRenameTheFork) {
    TempDir root;
    const fs::path dir = root / "p";
    std::vector<ks::EventRecord> records = turns(4);
    // Sequence number 5 follows the four records from turns(4), as the log needs an unbroken
    // order.
    records.push_back(ks::EventRecord{ks::ev::Titled{1, "old title", /*user_set=*/true}, 5, 1005});
    native_parent(dir, "parent", records);
    auto renamed = update_meta(dir, "parent", [](SessionMeta& m) -> Result<void> {
        // Only the metadata changes here. The log still ends with "old title", so the two sources
        // disagree and the fork's name shows which one was used.
        m.name = "renamed since";
        m.user_renamed = false;
        return ok();
    });
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    auto forked = fork_session(dir, "parent", "n", 9);
    ASSERT_TRUE(forked) << forked.error().to_string();
    EXPECT_EQ(forked->session.meta.name, "renamed since");
    // The copied title event has user_set on, so a flag that stays off is a second sign that the
    // event was not applied to the metadata.
    EXPECT_FALSE(forked->session.meta.user_renamed);
    // Read back from disk, since the returned session could hold the right name while the stored
    // file did not.
    auto stored = read_meta(dir, "n");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "renamed since");
    auto copied = load_event_state(dir, "n");
    ASSERT_TRUE(copied);
    // The title event is still copied as history; it just has no say in the name.
    EXPECT_EQ(*copied, records);
}

// A fork killed while its log is written (here by SIGXFSZ's default action at a file-size limit,
// at a fixed point) leaves no session that lists with part of the history; a repeat succeeds.
TEST(ForkSession, KilledMidCopyLeavesNoHalfCopiedSession) {
    TempDir root;
    const fs::path dir = root / "p";
    // About 200000 bytes of message text, well past the 65536 byte limit, so the child is always
    // stopped while copying.
    const auto records = turns(400, 1000);
    native_parent(dir, "parent", records);
    const pid_t child = ::fork();
    if (child == 0) {
        // Set explicitly because a child inherits an ignored signal. If it were ignored, the write
        // would return an error and the normal clean-up would run, which is the case tested
        // further up.
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)fork_session(dir, "parent", "n", 77);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy should have been cut off";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // No clean-up code ran in the killed child, so these names are absent only if the unfinished
    // copy was never put under them.
    EXPECT_FALSE(fs::exists(dir / "n.index"));
    EXPECT_FALSE(fs::exists(dir / "n.events"));

    // The same id and time as the killed attempt: neither its lease nor its leftovers may stand in
    // the way.
    auto again = fork_session(dir, "parent", "n", 77);
    ASSERT_TRUE(again) << again.error().to_string();
    auto copied = load_event_state(dir, "n");
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->size(), records.size());
}

// Real kill -9 at a spread of moments during forks of a larger session: whatever moment it lands,
// a fork that has its metadata holds the whole history.
TEST(ForkSession, KillNineAtAnyMomentLeavesWholeForksOnly) {
    TempDir root;
    const fs::path dir = root / "p";
    const auto records = turns(4000, 200);
    native_parent(dir, "parent", records);
    int landed_mid_fork = 0;
    // The delays spread the kills from before the copy starts to possibly after it ends. Each
    // round has its own id but the same fork time, 900, so later rounds also meet the leftovers of
    // earlier ones.
    for (int delay_ms : {0, 1, 2, 4, 8, 16, 32, 64, 128}) {
        const std::string id = "k" + std::to_string(delay_ms);
        const pid_t child = ::fork();
        if (child == 0) {
            (void)fork_session(dir, "parent", id, 900);
            ::_exit(0);
        }
        // The child may already have exited when the sleep ends. It has not been waited for yet,
        // so its process id can't have been reused and the kill does no harm.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        landed_mid_fork += WIFSIGNALED(status) ? 1 : 0;
        // Without an index there is no session, which is an acceptable outcome; only a fork that
        // has one must be complete.
        if (!fs::exists(dir / (id + ".index"))) continue;
        auto copied = load_event_state(dir, id);
        ASSERT_TRUE(copied) << id << ": " << copied.error().to_string();
        EXPECT_EQ(copied->size(), records.size()) << id;
    }
    auto later = fork_session(dir, "parent", "after-kills", 900);
    ASSERT_TRUE(later) << later.error().to_string();
    // Recorded rather than asserted, because how many kills land during a copy depends on the
    // speed of the machine.
    RecordProperty("kills_landed_mid_fork", landed_mid_fork);
}

// The caller picks the new id; one that already names a session, in either layout, is refused
// and that session keeps every byte.
TEST(ForkSession, NewIdOfAnExistingSessionIsRefused) {
    TempDir root;
    const fs::path dir = root / "p";
    native_parent(dir, "native", turns(4));
    fs::copy(legacy_fixture_dir(), dir);
    write_plain(dir / "single.json", R"({"id":"single","messages":[]})");
    for (const std::string parent : {"native", "legacy-fixture"}) {
        for (const std::string taken : {"native", "legacy-fixture", "single"}) {
            // Forking a session onto itself is covered by RefusalsLeaveNoNewSession. Four pairs
            // remain, two for each parent.
            if (parent == taken) continue;
            SCOPED_TRACE(parent + " onto " + taken);
            std::map<std::string, std::string> before;
            for (const std::string& name : names_of(dir, taken)) before[name] = read_file(dir / name);
            auto forked = fork_session(dir, parent, taken, 5);
            ASSERT_FALSE(forked);
            std::map<std::string, std::string> after;
            for (const std::string& name : names_of(dir, taken)) after[name] = read_file(dir / name);
            // Lease and lock files are left out on both sides, since a refused attempt may create
            // them; "single", for one, starts with neither.
            before.erase(taken + ".lease");
            before.erase(taken + ".meta.lock");
            after.erase(taken + ".lease");
            after.erase(taken + ".meta.lock");
            // Comparing maps of name to content catches added, removed and changed files alike.
            EXPECT_EQ(after, before);
        }
    }
}

// Forks made while another thread deletes their parent either hold the whole history or fail;
// none is left half-made.
TEST(ForkSession, ForksRacingTheParentsDeletionAreWholeOrAbsent) {
    TempDir root;
    const fs::path dir = root / "p";
    const auto records = turns(200, 200);
    native_parent(dir, "parent", records);
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        // The short wait gives some forks a chance to finish before the deletion, but nothing
        // relies on how many do.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto lease = acquire_lease(dir, "parent");
        // If the lease can't be had, the flag stays false and the check after the join fails the
        // test, rather than passing without any deletion.
        if (lease) deleted = delete_session_files(dir, **lease).has_value();
    });
    std::vector<std::string> made;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "f" + std::to_string(i);
        // Each fork has its own time, 100 to 139, so none counts as a repeat of another, and
        // whatever is missing afterwards was not taken by that clean-up.
        auto forked = fork_session(dir, "parent", id, 100 + i);
        if (forked) made.push_back(id);
    }
    // Joined before any file is examined, so the checks see the final state and not a deletion in
    // progress.
    deleter.join();
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(fs::exists(dir / "parent.index"));
    for (int i = 0; i < 40; ++i) {
        const std::string id = "f" + std::to_string(i);
        if (!fs::exists(dir / (id + ".index"))) {
            // A log without an index would be a half-made fork, so both must be missing together.
            EXPECT_FALSE(fs::exists(dir / (id + ".events"))) << id;
            continue;
        }
        auto copied = load_event_state(dir, id);
        ASSERT_TRUE(copied) << id;
        // The full records are compared, not just their number, so a copy mixed up or cut short by
        // the deletion would show.
        EXPECT_EQ(*copied, records) << id;
    }
}

}  // namespace fork_session_tests
}  // namespace quorvel::capabilities::session
