// The session-store row on a real store: the runtime's turns appended and resumed, member sessions
// leased, created, resumed and released, and a failed write that stops the log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "capabilities/session/paths.hpp"
#include "store_tree.hpp"

namespace quorvel::coding::session_store {
namespace {

using namespace store_testing;
using harness::testing::record;
using harness::testing::text_reply;
using harness::testing::tool_reply;
namespace ev = kernel::session::ev;

const std::string kRuntime = "rt-1";

// Starts from a session already on disk and keeps its lease for the whole test, so several trees
// can be mounted on it in turn. `notices` receives the text meant for the person, `failures` the
// news that the runtime's own log was not kept.
class SessionStoreRowTest : public ::testing::Test {
protected:
    ::quorvel::testing::ScratchDir home;
    std::filesystem::path dir = home.path() / "sessions";
    std::shared_ptr<NoticeSlot> notices = std::make_shared<NoticeSlot>();
    std::shared_ptr<NoticeSlot> failures = std::make_shared<NoticeSlot>();
    parts::EventSession lease;

    void SetUp() override { lease = make_session(dir, kRuntime); }

    void mount_rows(StoreTree& tree, bool resume) {
        // The empty optional stands where a deferred session would go; the files were already
        // written by make_session.
        ASSERT_TRUE(tree.mount(session_store_row({dir, kRuntime, lease, notices, std::nullopt, failures})));
        auto store = std::make_shared<parts::SessionStore>();
        store->dir = dir;
        SessionNativeData data{"Quorvel", kRuntime, store, std::nullopt, resume};
        ASSERT_TRUE(tree.mount(session_native_row(std::move(data))));
    }
};

TEST_F(SessionStoreRowTest, ATurnIsStoredWholeAndAResumeTakesItBack) {
    // Declared outside the block so that the records outlive the tree that produced them.
    std::vector<cs::EventRecord> first_run;
    {
        // The scope destroys this tree before the second one mounts on the same directory. The
        // lease belongs to the fixture and survives in between.
        StoreTree tree;
        // The tool call and the text answer belong to one turn, which is why the stored session
        // later counts a single turn for two replies.
        tree.start({tool_reply("c1", "echo", "{\"x\":1}"), text_reply("done")});
        mount_rows(tree, false);
        auto main = tree.make_main();
        ASSERT_TRUE(main) << main.error().to_string();
        EXPECT_EQ((*main)->name(), kRuntime);
        harness::TurnOutcome outcome = tree.send(*main, "run the tool");
        EXPECT_EQ(outcome.stop, kernel::StopReason::Stopped) << outcome.message.value_or("");
        first_run = written_records(*main);
    }
    // Six is the least for this turn: its start, the user message, the assistant message with the
    // call, the tool result, the final answer and the end.
    ASSERT_GE(first_run.size(), 6u);
    bool has_tool_result = false;
    for (const auto& r : first_run) has_tool_result |= std::holds_alternative<ev::ToolResultLogged>(r.event);
    EXPECT_TRUE(has_tool_result);

    // Reads the file directly and not through the mounted store, so the comparison is with what
    // really reached the disk.
    auto log = cs::read_events_default(dir, kRuntime, false);
    ASSERT_TRUE(log) << log.error().to_string();
    ASSERT_TRUE(log->header);
    EXPECT_EQ(log->header->id, kRuntime);
    EXPECT_EQ(log->records, first_run);
    EXPECT_EQ(notices->current(), std::nullopt);

    StoreTree again;
    again.start({text_reply("continued")});
    mount_rows(again, true);
    auto resumed = again.make_main();
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ((*resumed)->name(), kRuntime);
    // Compared before any turn is sent to the second agent, so these records can only have come
    // from the stored log.
    EXPECT_EQ(written_records(*resumed), first_run);

    auto loaded = again.store()->load(kRuntime);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->turns, 1u);
    EXPECT_EQ((*loaded)->events, first_run);
}

TEST_F(SessionStoreRowTest, StoreQueriesAnswerByStorageId) {
    StoreTree tree;
    mount_rows(tree, false);
    auto store = tree.store();
    ASSERT_TRUE(store);

    auto path = store->log_path("team/alice");
    ASSERT_TRUE(path);
    // The slash turns into "~", which keeps the log a single file in the store directory and not
    // one in a subdirectory.
    EXPECT_EQ(*path, dir / "team~alice.events");

    // An unknown id is an answer, not an error: header and load succeed with an empty optional,
    // events with an empty list.
    auto unknown = store->header("nobody");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    EXPECT_TRUE(store->events("nobody")->empty());
    EXPECT_FALSE(*store->load("nobody"));

    // An index entry owned by the legacy format shares the directory but must stay out of the
    // list, which still shows only the runtime's session.
    cs::SessionMeta legacy = native_meta("old-1", "an imported conversation");
    legacy.owner = cs::StorageOwner::Legacy;
    legacy.format_version = 0;
    ASSERT_TRUE(cs::write_meta(dir, legacy));
    EXPECT_EQ(store->list(), (std::vector<std::string>{kRuntime}));

    // Appending depends on a lease held by this runtime; a name without one is refused instead of
    // getting a new log.
    auto stranger = store->append("stranger", {record(1, ev::TurnStart{1})});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message(), "session stranger: this runtime holds no lease on it");

    auto member = tree.make_member("team/alice", kRuntime, home.path());
    // The list gives storage ids, so the member shows as "team~alice", while members_of below
    // returns the name it was made with.
    ASSERT_TRUE(member) << member.error().to_string();
    // Newest first: the member was created just now, the runtime's session long ago.
    EXPECT_EQ(store->list(), (std::vector<std::string>{"team~alice", kRuntime}));
    auto members = store->members_of(kRuntime);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].id, "team/alice");
    EXPECT_EQ(members[0].parent, kRuntime);
    EXPECT_EQ(members[0].cwd, home.path().string()) << "the header names where the member works";
    auto meta = cs::read_meta(dir, "team~alice");
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(meta->name, "session-team~alice");
    // The index keeps the project directory even though the member works elsewhere; only the
    // header records the member's own directory.
    EXPECT_EQ(meta->working_dir, "/work/project");
}

// flock(1) holding a lease file from another process until killed.
class ForeignLease {
public:
    // Returns once the lock is held: flock starts the shell only after it has the lock, and the
    // shell's "locked" line ends the blocking read below.
    explicit ForeignLease(const std::filesystem::path& lease_file) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        // The child leads its own process group, so that the destructor can reach flock and the
        // command it started together. If flock cannot be started, _exit ends the child without
        // running the test program's exit handlers a second time.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::execlp("flock", "flock", lease_file.c_str(), "sh", "-c", "echo locked; exec sleep 60", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        char buffer[16] = {};
        // The parent has closed its write end by now, so a flock that fails to start or to lock
        // gives end of file, and got is 0 instead of the read waiting forever.
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer - 1);
        ::close(fds[0]);
        EXPECT_GT(got, 0) << "flock did not start";
    }
    // The negative pid signals the whole group. The sleeping command inherited the locked
    // descriptor, so killing flock alone would leave the lease taken. waitpid then reaps the
    // child.
    ~ForeignLease() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

TEST_F(SessionStoreRowTest, AMemberLeasedElsewhereDoesNotRun) {
    StoreTree tree;
    mount_rows(tree, false);
    // The path is built from the storage id, the same form the store uses for the member, so both
    // sides compete for one lock.
    auto lease_file = cs::lease_path(dir, "team~alice");
    ASSERT_TRUE(lease_file);
    ForeignLease foreign(*lease_file);

    auto member = tree.make_member("team/alice", kRuntime);
    ASSERT_FALSE(member);
    auto notice = notices->current();
    ASSERT_TRUE(notice);
    const std::string head = "session-store: session team/alice: its log cannot be kept, so it does not run: ";
    // The pid is this test process, not the foreign holder. False at the end tells this case from
    // a second name inside the same store, where the flag is true.
    const std::string tail = " (pid=" + std::to_string(::getpid()) + ", parent=" + kRuntime +
                             ", member=team/alice, held_by_this_store=false)";
    EXPECT_EQ(notice->rfind(head, 0), 0u) << *notice;
    ASSERT_GE(notice->size(), tail.size());
    EXPECT_EQ(notice->substr(notice->size() - tail.size()), tail) << *notice;
    EXPECT_NE(notice->find("already in use"), std::string::npos) << *notice;
    // The caller's error and the person's notice share one text; the notice only adds the head.
    EXPECT_EQ(member.error().message(), notice->substr(head.size()));
    // The refused member must leave no trace in the session index.
    EXPECT_FALSE(cs::has_index(dir, "team~alice"));
    // A member's log is not the runtime's own: the runtime keeps running.
    EXPECT_EQ(failures->current(), std::nullopt);
}

TEST_F(SessionStoreRowTest, ResumedMembersAreRepairedOnlyWhenTheirLastTurnWasCut) {
    const std::vector<cs::EventRecord> clean = {record(1, ev::TurnStart{1}), record(2, ev::UserMessage{1, "hi", {}}),
                                               record(3, ev::AssistantMessage{1, 1, "hello", "", {}, {}, {}}),
                                               record(4, ev::TurnEnd{1, kernel::StopReason::Stopped, std::nullopt})};
    // This history stops after the user message, with no TurnEnd; that missing record is what
    // makes it a cut turn.
    const std::vector<cs::EventRecord> cut = {record(1, ev::TurnStart{1}), record(2, ev::UserMessage{1, "hi", {}})};
    struct Case {
        const char* name;
        std::vector<cs::EventRecord> events;
        bool repaired;
    };
    // Both cases use the same directory and notice slot, but each gets its own tree and its own
    // member name.
    for (const Case& c : {Case{"team/clean", clean, false}, Case{"team/cut", cut, true}}) {
        SCOPED_TRACE(c.name);
        make_session(dir, c.name, c.events, kRuntime);  // its lease is dropped at once
        // The slot belongs to the fixture and outlives a pass, so it is emptied before this pass
        // looks for a notice.
        notices->take();
        StoreTree tree;
        mount_rows(tree, false);
        auto member = tree.make_member(c.name, kRuntime);
        ASSERT_TRUE(member) << member.error().to_string();
        auto notice = notices->current();
        // A finished log is taken as it stands: no notice appears and the agent reports no written
        // records. The repaired case reports the complete stored log instead.
        if (!c.repaired) {
            EXPECT_EQ(notice, std::nullopt);
            EXPECT_TRUE(written_records(*member).empty());
            continue;
        }
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->rfind("session-store: " + std::string(c.name) + ": ", 0), 0u) << *notice;
        auto stored = cs::load_event_state(dir, cs::storage_id(c.name));
        ASSERT_TRUE(stored);
        // The cut log had 2 records, so the repair must have added at least one on disk, not just
        // in memory.
        EXPECT_GT(stored->size(), cut.size());
        EXPECT_EQ(written_records(*member), *stored);
        // The lease is this runtime's until the member leaves.
        EXPECT_FALSE(cs::acquire_lease(dir, cs::storage_id(c.name)));
        // Removing the agent must give the lease back before the call returns, since the next line
        // takes it at once.
        harness::agent::remove(*tree.agents, (*member)->id());
        EXPECT_TRUE(cs::acquire_lease(dir, cs::storage_id(c.name)));
    }
}

TEST_F(SessionStoreRowTest, LeavingReleasesOnlyTheHoldersOwnEntry) {
    StoreTree tree;
    mount_rows(tree, false);
    auto member = tree.make_member("team/alice", kRuntime);
    ASSERT_TRUE(member) << member.error().to_string();
    auto store = tree.store();
    const std::uint64_t id = (*member)->id();

    // Same member name but another agent id, as a note about an earlier holder would carry. The
    // store has to compare ids, or a late note would release the current member's lease.
    harness::AgentNote older{"team/alice", kRuntime, id - 1, harness::AgentStatus::Idle};
    // The event is emitted by hand, so the real agent stays in place and only the store's reaction
    // is tested. Both the append and the refused lease below show that the entry is still held.
    plexus::event::emit(tree.core.bus, tree.root.realm(), harness::AgentWorldChanged{older});
    EXPECT_TRUE(store->append("team/alice", {record(1, ev::TurnStart{1})}));
    EXPECT_FALSE(cs::acquire_lease(dir, "team~alice"));

    // Now the id matches the holder, and the entry goes: the next append is refused and the lease
    // can be taken again.
    harness::AgentNote own{"team/alice", kRuntime, id, harness::AgentStatus::Idle};
    plexus::event::emit(tree.core.bus, tree.root.realm(), harness::AgentWorldChanged{own});
    auto after = store->append("team/alice", {record(2, ev::TurnStart{2})});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "session team/alice: this runtime holds no lease on it");
    EXPECT_TRUE(cs::acquire_lease(dir, "team~alice"));
}

TEST_F(SessionStoreRowTest, AFailedWriteStopsTheLogAndCancelsTheTurn) {
    StoreTree tree;
    tree.start({text_reply("first"), text_reply("second"), text_reply("third")});
    mount_rows(tree, false);
    auto main = tree.make_main();
    ASSERT_TRUE(main) << main.error().to_string();
    // The first turn must succeed, so that the failure below hits a log that was already in use
    // and not its creation.
    EXPECT_EQ(tree.send(*main, "one").stop, kernel::StopReason::Stopped);

    const std::filesystem::path events = dir / (kRuntime + ".events");
    // Replacing the log with a directory of the same name makes the next append fail, while the
    // lease stays with the fixture.
    std::filesystem::remove(events);
    std::filesystem::create_directory(events);

    harness::TurnOutcome cut = tree.send(*main, "two");
    EXPECT_EQ(cut.stop, kernel::StopReason::Cancelled) << cut.message.value_or("");
    // Takes the notice out of the slot, so the check after the third turn can only find a new one.
    auto notice = notices->take();
    ASSERT_TRUE(notice);
    const std::string head = "session-store: session " + kRuntime + ": writing its log failed: ";
    EXPECT_EQ(notice->rfind(head, 0), 0u) << *notice;
    // The runtime learns that its session's events were not all kept.
    EXPECT_EQ(failures->take(), notice->substr(std::string("session-store: ").size()));

    // This turn's outcome is left unchecked; what counts is that a log already stopped is not
    // reported again.
    tree.send(*main, "three");
    EXPECT_EQ(notices->current(), std::nullopt);
    // The refusal names the earlier failure and not a missing lease: the store remembers that the
    // log has stopped and does not try the file again.
    auto refused = tree.store()->append(kRuntime, {record(99, ev::TurnStart{9})});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "session " + kRuntime + ": an earlier write failed; nothing more is kept");
    // The directory is still there and empty, so no later write replaced it or put a file inside
    // it.
    EXPECT_TRUE(std::filesystem::is_directory(events));
    EXPECT_TRUE(std::filesystem::is_empty(events));
}

// A member whose log ends in a line torn by a kill mid-append still runs: the torn bytes are not
// history, and its next append starts on a line of its own.
TEST_F(SessionStoreRowTest, AMemberWhoseLogWasTornMidAppendResumes) {
    // The turn is complete, so the torn line is the only thing wrong with this log and no repair
    // of a cut turn mixes into the result.
    const std::vector<cs::EventRecord> done = {record(1, ev::TurnStart{1}), record(2, ev::UserMessage{1, "hi", {}}),
                                              record(3, ev::AssistantMessage{1, 1, "hello", "", {}, {}, {}}),
                                              record(4, ev::TurnEnd{1, kernel::StopReason::Stopped, std::nullopt})};
    // The returned lease is not kept; otherwise the member could not take it below.
    make_session(dir, "team/torn", done, kRuntime);
    const std::filesystem::path events = dir / "team~torn.events";
    {
        // Append mode puts the fragment after record 4. It has neither a closing brace nor a
        // newline, as if the write had stopped halfway.
        std::FILE* f = std::fopen(events.c_str(), "ab");
        ASSERT_TRUE(f);
        std::fputs("{\"seq\":5,\"ts\":1,\"type\":\"turn_st", f);
        std::fclose(f);
    }
    notices->take();
    StoreTree tree;
    mount_rows(tree, false);
    auto member = tree.make_member("team/torn", kRuntime);
    ASSERT_TRUE(member) << member.error().to_string();
    // Dropping the torn bytes is silent, unlike the repair of a cut turn, which leaves a notice.
    EXPECT_EQ(notices->current(), std::nullopt);
    // Uses sequence number 5 again, the one in the fragment, because the torn record never became
    // part of the history.
    ASSERT_TRUE(tree.store()->append("team/torn", {record(5, ev::TurnStart{2})}));
    auto stored = cs::load_event_state(dir, "team~torn");
    ASSERT_TRUE(stored) << stored.error().to_string();
    // Four finished records plus the new one make 5. Had the append been joined to the fragment,
    // the new record could not be read back as a line of its own.
    ASSERT_EQ(stored->size(), done.size() + 1);
    EXPECT_EQ(stored->back().seq, 5u);
}

// The runtime's log replaced by a link: the append refuses it, and nothing reaches the file it points at.
TEST_F(SessionStoreRowTest, ALinkInPlaceOfTheLogIsNeverWrittenThrough) {
    StoreTree tree;
    mount_rows(tree, false);
    const std::filesystem::path events = dir / (kRuntime + ".events");
    const std::filesystem::path elsewhere = home.path() / "elsewhere";
    ::quorvel::testing::write_text(elsewhere, "keep\n");
    std::filesystem::remove(events);
    // The lease is untouched, so the link is the only thing that can make the append fail.
    std::filesystem::create_symlink(elsewhere, events);
    auto refused = tree.store()->append(kRuntime, {record(1, ev::TurnStart{1})});
    ASSERT_FALSE(refused);
    ASSERT_TRUE(notices->take());
    // Five bytes is exactly "keep" with its newline, so nothing was added or cut off through the
    // link.
    EXPECT_EQ(std::filesystem::file_size(elsewhere), 5u);
    // The link itself also stays: the store does not replace it with a new log.
    EXPECT_TRUE(std::filesystem::is_symlink(events));
}

// "team/alice" and "team~alice" map to one log: while one is held the other is refused as held here,
// and once it has left, the other name still does not take its log over.
TEST_F(SessionStoreRowTest, TwoNamesOfOneLogNeverShareIt) {
    StoreTree tree;
    mount_rows(tree, false);
    auto alice = tree.make_member("team/alice", kRuntime);
    ASSERT_TRUE(alice) << alice.error().to_string();
    // Puts one record into the shared log, which the last check counts again.
    ASSERT_TRUE(tree.store()->append("team/alice", {record(1, ev::TurnStart{1})}));
    const std::string head = "session-store: session team~alice: its log cannot be kept, so it does not run: ";

    // The other name leads to the same storage id, so the clash is found inside this store and the
    // notice ends with true.
    auto twin = tree.make_member("team~alice", kRuntime);
    ASSERT_FALSE(twin);
    auto held = notices->take();
    ASSERT_TRUE(held);
    EXPECT_NE(held->find("held_by_this_store=true)"), std::string::npos) << *held;

    // With alice gone the lease is free, so the next refusal has to rest on something else: the
    // stored log names team/alice as its owner.
    harness::agent::remove(*tree.agents, (*alice)->id());
    auto later = tree.make_member("team~alice", kRuntime);
    ASSERT_FALSE(later);
    EXPECT_EQ(notices->take(), head + "its stored log belongs to session team/alice");
    // A refused name gets no lease either, so appending directly under it fails too.
    EXPECT_TRUE(tree.store()->append("team~alice", {record(2, ev::TurnStart{2})}).error().message().find(
                    "holds no lease") != std::string::npos);
    auto stored = cs::load_event_state(dir, "team~alice");
    ASSERT_TRUE(stored);
    // Still alice's single record: neither attempt under the other name added to the log or
    // emptied it.
    EXPECT_EQ(stored->size(), 1u);
}

// A member name the model chose reaches the person's notice with its control characters escaped.
TEST_F(SessionStoreRowTest, AMemberNameCannotSteerTheTerminalThroughANotice) {
    StoreTree tree;
    mount_rows(tree, false);
    // The literal is split because a hex escape takes every hex digit that follows, and the "b" of
    // "bob" is one.
    auto member = tree.make_member("team/\x1b]0;owned\x07" "bob", kRuntime);
    ASSERT_FALSE(member);
    auto notice = notices->take();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->find('\x1b'), std::string::npos) << *notice;
    EXPECT_EQ(notice->find('\x07'), std::string::npos) << *notice;
    EXPECT_EQ(notice->rfind("session-store: session team/\\u{1b}]0;owned\\u{7}bob: its log cannot be kept", 0), 0u)
        << *notice;
}

}  // namespace
}  // namespace quorvel::coding::session_store
