// Binding a starting runtime to its session on a real store: new (written or deferred), resumed
// after a dead runtime, restored against the caller's snapshot, ephemeral, and leases held by
// other runtimes and processes.
#include "coding/parts/session_binding.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/async/runtime.hpp"
#include "capabilities/session/context_block.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/interrupted_turn.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/store_fixture.hpp"
#include "capabilities/session/todo_sidecar.hpp"
#include "coding/parts/event_session.hpp"
#include "coding/parts/new_session_records.hpp"

namespace quorvel::coding::parts {
namespace {

namespace fs = std::filesystem;
namespace session = capabilities::session;
using session::testing::FlockPeer;
using session::testing::store_error_as;
using testing_support::read_file;
using testing_support::TempDir;

// Binds runtimes to sessions against a real store in a scratch folder and checks what comes back,
// what is left on disk and who holds the lease afterwards. A test builds a request from a session
// choice, runs it to completion on a short-lived async runtime, then inspects the binding or the
// error. Resume and restore cases first copy a recorded event log into the store and write a
// matching index. The event session inside a binding carries the lease, so a binding has to be
// destroyed before the same id can be bound afresh.
const fs::path kRecoveryFixtures = fs::path(QUORVEL_SOURCE_DIR) / "tests/capabilities/session/fixtures/recovery";

// A working directory and a user data directory in one scratch folder.
class SessionBindingTest : public ::testing::Test {
protected:
    // The working directory is created but the data directory is not, so the ephemeral test can
    // take its absence as proof that nothing was opened.
    SessionBindingTest() {
        fs::create_directories(work_);
        dirs_.user_data_dir = scratch_ / "data";
    }

    // Requests made by one test share the working directory and product directories, so they
    // resolve to the same store and can compete for the same leases. The session context gets a
    // home inside the scratch folder.
    SessionBindingRequest request(SessionChoice choice) {
        SessionBindingRequest r;
        r.choice = std::move(choice);
        r.working_dir = work_;
        r.product_dirs = dirs_;
        r.session_context = std::make_shared<session::context::SessionContext>(work_, scratch_ / "home");
        return r;
    }

    // The async runtime is destroyed when this returns, while the binding lives on in the caller.
    // Leases checked afterwards are therefore held by the binding, not by the runtime that made
    // it.
    Result<SessionBinding> bind(SessionBindingRequest r) {
        async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
        return runtime.block_on(bind_session(std::move(r)));
    }

    // Derived from the same two inputs that request() passes on, so the tests look in the
    // directory that bind_session uses.
    fs::path store_dir() const { return session_store_for(work_, dirs_)->dir; }

    // A native session in the store whose log is the recovery fixture `<name>.events`.
    void install_fixture(const std::string& name, std::optional<std::string> parent = std::nullopt) {
        // copy_file does not create parent directories, so the store directory has to exist first.
        fs::create_directories(store_dir());
        fs::copy_file(kRecoveryFixtures / (name + ".events"), store_dir() / (name + ".events"));
        // The fixture name serves as session id, log file stem and index id at once; these must
        // agree for the session to be found. A parent, when given, goes into the index and leaves
        // the copied log as it was.
        session::SessionMeta meta = session::testing::native_meta(name);
        meta.parent = std::move(parent);
        // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper, not
        // the calling test.
        ASSERT_TRUE(session::write_index(store_dir(), meta));
    }

    std::vector<std::string> store_files() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing directory, so a store that was not created yet is
        // reported as an empty list.
        if (!fs::exists(store_dir())) return names;
        for (const auto& entry : fs::directory_iterator(store_dir())) names.push_back(entry.path().filename());
        // Directory iteration order is unspecified; sorting makes the result comparable with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first because the initializer of work_ reads it, and members are initialized in
    // declaration order.
    TempDir scratch_;
    fs::path work_ = scratch_ / "work";
    config::ProductDirs dirs_;
};

TEST_F(SessionBindingTest, TwoNewStartsWriteTwoSessionsUnderSeparateLeases) {
    // Both results stay in scope for the whole test, which keeps both leases held for the acquire
    // attempts below.
    auto first = bind(request({SessionChoice::New{}}));
    auto second = bind(request({SessionChoice::New{}}));
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second) << second.error().to_string();
    ASSERT_TRUE(first->session_id && second->session_id);
    const std::string& id = *first->session_id;
    EXPECT_NE(id, *second->session_id);
    // The pattern is a lowercase version 4 UUID: the third group starts with 4, and the fourth
    // with 8, 9, a or b for the variant bits.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_NE(first->event_session, second->event_session);
    EXPECT_EQ(first->event_session->id, id);
    EXPECT_EQ(first->session_store->dir, store_dir());
    EXPECT_FALSE(first->pending_session);
    EXPECT_FALSE(first->loaded_session);
    EXPECT_TRUE(fs::exists(work_ / ".quorvel/local/id"));  // the project's bucket is pinned

    // Each lease is held: no second runtime gets either session.
    for (const auto* bound : {&*first, &*second}) {
        // The attempt comes from the same process as the holder and is still refused, so a lease
        // also excludes other users within one process.
        auto again = session::acquire_lease(store_dir(), *bound->session_id);
        ASSERT_FALSE(again);
        EXPECT_NE(store_error_as<session::store_err::SessionInUse>(again.error()), nullptr);
    }

    // Reading the header and the index needs no lease; both bindings still hold theirs here.
    auto header = session::read_event_header(store_dir(), id);
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->version, 15U);
    EXPECT_EQ(header->id, id);
    EXPECT_EQ(header->cwd, work_.string());
    ASSERT_TRUE(header->context);
    EXPECT_TRUE(header->context->starts_with("=== SESSION CONTEXT ===\n\nWorking directory: " + work_.string()))
        << *header->context;
    auto meta = session::read_meta(store_dir(), id);
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(meta->name, "session-" + id);
    EXPECT_EQ(meta->owner, session::StorageOwner::Native);
    EXPECT_EQ(meta->working_dir, work_.string());
    // The index stores a signed time and the header an unsigned one, hence the cast. Equality
    // means both records were stamped with one reading of the time.
    EXPECT_EQ(static_cast<std::uint64_t>(meta->created_at), header->created_at);
    EXPECT_EQ(meta->updated_at, meta->created_at);
}

TEST_F(SessionBindingTest, DeferredNewHoldsTheRecordsAndWritesNoSessionFile) {
    auto r = request({SessionChoice::New{}});
    // Deferring postpones the session files but not the lease, so the id is already reserved while
    // the records exist in memory alone.
    r.defer_session_files = true;
    auto bound = bind(std::move(r));
    ASSERT_TRUE(bound) << bound.error().to_string();
    ASSERT_TRUE(bound->session_id && bound->pending_session && bound->event_session);
    const std::string& id = *bound->session_id;
    // Comparing the whole listing, not just looking for the lease, also rules out a stray log or
    // index.
    EXPECT_EQ(store_files(), std::vector<std::string>{id + ".lease"});

    const PendingSession& pending = *bound->pending_session;
    EXPECT_EQ(pending.meta.id, id);
    EXPECT_EQ(pending.meta.owner, session::StorageOwner::Native);
    EXPECT_EQ(pending.header.id, id);
    EXPECT_EQ(pending.header.cwd, work_.string());
    // The held header and index must agree on the creation time, just as the written ones do.
    EXPECT_EQ(pending.header.created_at, static_cast<std::uint64_t>(pending.meta.created_at));
    ASSERT_TRUE(pending.header.context);

    // What is held is exactly what the runtime can write later under the same lease.
    ASSERT_TRUE(session::create_event_session(store_dir(), *bound->event_session, pending.header, pending.meta));
    // The index exists from this point on; the listing above contained nothing but the lease file.
    EXPECT_TRUE(session::has_index(store_dir(), id));
}

TEST_F(SessionBindingTest, RestoreOfAnUnsupportedSnapshotFailsBeforeAnyLease) {
    install_fixture("ended");
    // Even a session held elsewhere is refused for its version, not for the lease.
    FlockPeer peer(store_dir() / "ended.lease");
    // Without a lock that is really held, the test could not tell a version check made before the
    // lease from one made after it.
    ASSERT_TRUE(peer.held());
    kernel::SessionSnapshot snapshot;
    // One above the supported version 1, as the expected message spells out.
    snapshot.version = 2;
    auto bound = bind(request({SessionChoice::Restore{"ended", snapshot}}));
    ASSERT_FALSE(bound);
    // A snapshot of an unsupported version is invalid_data, whereas a supported one whose
    // conversation differs is invalid_input, as the next test shows.
    EXPECT_EQ(bound.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(bound.error().to_string(),
              "session snapshot version 2 unsupported (this kernel supports 1); refusing to rebind the session id to "
              "an empty conversation");
}

TEST_F(SessionBindingTest, RestoreComparesTheStoredConversation) {
    install_fixture("ended");
    auto stored = session::load_snapshot(store_dir(), "ended");
    ASSERT_TRUE(stored) << stored.error().to_string();
    // Two messages are enough for back() below to be valid, and they make the extra prompt visible
    // as a third message in the caller's copy.
    ASSERT_EQ(stored->messages.size(), 2U);

    // A system prompt is not part of the conversation the model is sent again.
    kernel::SessionSnapshot with_prompt = *stored;
    kernel::Message prompt;
    prompt.role = kernel::Role::System;
    prompt.text = "you are helpful";
    with_prompt.messages.insert(with_prompt.messages.begin(), prompt);
    {
        // The inner scope destroys this binding, and its lease with it, before the same id is
        // bound again. Otherwise the edited snapshot would be refused because the session is in
        // use, not because it differs.
        auto bound = bind(request({SessionChoice::Restore{"ended", with_prompt}}));
        ASSERT_TRUE(bound) << bound.error().to_string();
        EXPECT_EQ(bound->session_id, "ended");
        ASSERT_TRUE(bound->loaded_session);
        // The binding carries the stored two messages, not the caller's three: the caller's
        // snapshot is compared and does not replace the history.
        EXPECT_EQ(bound->loaded_session->session.snapshot.messages, stored->messages);
        EXPECT_FALSE(bound->pending_session);
    }

    kernel::SessionSnapshot edited = *stored;
    // Count and roles stay the same and one text changes, so the mismatch can be found only by
    // comparing message contents.
    edited.messages.back().text = "goodbye";
    auto bound = bind(request({SessionChoice::Restore{"ended", edited}}));
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(bound.error().to_string(), "external snapshot for session ended does not match the canonical native snapshot");
    // The failed start let go of the session.
    EXPECT_TRUE(session::acquire_lease(store_dir(), "ended"));
}

TEST_F(SessionBindingTest, ResumeAfterARuntimeDiedMidTurnRepairsAndNotifies) {
    install_fixture("mixed");
    auto bound = bind(request({SessionChoice::Resume{"mixed"}}));
    ASSERT_TRUE(bound) << bound.error().to_string();
    EXPECT_EQ(bound->session_id, "mixed");
    ASSERT_EQ(bound->notices.size(), 1U);
    EXPECT_TRUE(bound->notices[0].starts_with(session::kInterruptedTurnNotice)) << bound->notices[0];

    // The loaded history already holds the repair: the unknown call is closed and the turn ended.
    ASSERT_TRUE(bound->loaded_session);
    const auto& messages = bound->loaded_session->session.snapshot.messages;
    ASSERT_FALSE(messages.empty());
    // Call id and text must match in the same message; either one alone would not show that this
    // call was closed with the unknown outcome.
    const bool closed_unknown_call = std::any_of(messages.begin(), messages.end(), [](const kernel::Message& m) {
        return m.tool_call_id == "cb" && m.text == session::kUnknownToolOutcome;
    });
    EXPECT_TRUE(closed_unknown_call);
    const bool kept_partial_reply = std::any_of(messages.begin(), messages.end(), [](const kernel::Message& m) {
        return m.role == kernel::Role::Assistant && m.text == "partial answer";
    });
    EXPECT_TRUE(kept_partial_reply);

    // Resumed again, nothing is left to repair.
    bound = Result<SessionBinding>(Error("released"));
    auto again = bind(request({SessionChoice::Resume{"mixed"}}));
    ASSERT_TRUE(again) << again.error().to_string();
    // No notice this time means that the first resume wrote its repair to the log and did not just
    // patch the history in memory.
    EXPECT_TRUE(again->notices.empty());
}

TEST_F(SessionBindingTest, ResumeAfterARuntimeDiedMidTurnTellsWhereTheTodoListStood) {
    install_fixture("mixed");
    // One completed and one in-progress item give the counts 1, 1 and 0 in the expected text. The
    // completed item is counted but not listed, so "ship" is the one line that follows.
    ASSERT_TRUE(session::write_todo_sidecar(
        store_dir(), "mixed", session::TodoSidecar{{}, {{"read", "completed"}, {"ship", "in_progress"}}, 1, std::nullopt}));
    auto bound = bind(request({SessionChoice::Resume{"mixed"}}));
    ASSERT_TRUE(bound) << bound.error().to_string();
    ASSERT_EQ(bound->notices.size(), 1U);
    EXPECT_TRUE(bound->notices[0].starts_with(session::kInterruptedTurnNotice)) << bound->notices[0];
    // The summary is appended to the interrupted-turn notice, which is why there is still one
    // notice, checked at both ends.
    EXPECT_TRUE(bound->notices[0].ends_with("\n任务清单（上次记录）：已完成 1，进行中 1，待办 0。\n- 进行中：ship"))
        << bound->notices[0];
}

TEST_F(SessionBindingTest, ResumeOfTheHandedSessionTakesItsLeaseAndRepairsNothing) {
    install_fixture("mixed");
    // Plays the earlier holder of the session. The same log, resumed without a handed lease, is
    // repaired and gives a notice, so the difference below comes from the handover.
    auto lease = session::acquire_lease(store_dir(), "mixed");
    ASSERT_TRUE(lease);
    const std::string log_before = read_file(store_dir() / "mixed.events");

    auto r = request({SessionChoice::Resume{"mixed"}});
    // The lease is copied in, so the test keeps its own reference and the session stays held
    // throughout.
    r.handed = HandedSession{nullptr, *lease};
    auto bound = bind(std::move(r));
    ASSERT_TRUE(bound) << bound.error().to_string();
    // Equality with the handed lease shows that it was adopted. Taking a new one could not work
    // while this one is held.
    EXPECT_EQ(bound->event_session, *lease);
    EXPECT_EQ(bound->session_store->dir, store_dir());
    EXPECT_TRUE(bound->notices.empty());
    EXPECT_EQ(read_file(store_dir() / "mixed.events"), log_before);
}

TEST_F(SessionBindingTest, ADelegatedSessionIsRefusedBeforeItIsRepaired) {
    // The parent id marks the session as delegated. Its log still ends in an interrupted turn, so
    // there is something a resume would otherwise repair.
    install_fixture("mixed", "parent-session");
    const std::string log_before = read_file(store_dir() / "mixed.events");
    auto bound = bind(request({SessionChoice::Resume{"mixed"}}));
    ASSERT_FALSE(bound);
    EXPECT_NE(store_error_as<session::store_err::InvalidId>(bound.error()), nullptr) << bound.error().to_string();
    // A repair changes the log, so identical contents show that the refusal came first.
    EXPECT_EQ(read_file(store_dir() / "mixed.events"), log_before);
}

TEST_F(SessionBindingTest, LeaseRefusals) {
    install_fixture("ended");
    // Another process holds the session.
    {
        FlockPeer peer(store_dir() / "ended.lease");
        ASSERT_TRUE(peer.held());
        // A default snapshot has a supported version but no messages, so it would not match the
        // stored conversation. Getting SessionInUse for it shows that the lease is taken before
        // the conversations are compared.
        for (SessionChoice choice : {SessionChoice{SessionChoice::Resume{"ended"}},
                                     SessionChoice{SessionChoice::Restore{"ended", kernel::SessionSnapshot{}}}}) {
            auto bound = bind(request(choice));
            ASSERT_FALSE(bound);
            const auto* in_use = store_error_as<session::store_err::SessionInUse>(bound.error());
            ASSERT_NE(in_use, nullptr) << bound.error().to_string();
            EXPECT_EQ(in_use->id, "ended");
        }
    }
    // A handed lease of the same id taken in another store is not this store's.
    TempDir elsewhere;
    // The peer's lock ended with the scope above, leaving the session free in its own store. The
    // id matches and the directory differs, so a check of the id alone would let this lease
    // through.
    auto foreign = session::acquire_lease(elsewhere.path(), "ended");
    ASSERT_TRUE(foreign);
    auto r = request({SessionChoice::Resume{"ended"}});
    r.handed = HandedSession{nullptr, *foreign};
    auto bound = bind(std::move(r));
    ASSERT_FALSE(bound);
    EXPECT_NE(store_error_as<session::store_err::LeaseMismatch>(bound.error()), nullptr) << bound.error().to_string();
}

TEST_F(SessionBindingTest, ResumeOfAnUnknownOrUnsafeIdFails) {
    auto unknown = bind(request({SessionChoice::Resume{"nope"}}));
    ASSERT_FALSE(unknown);
    EXPECT_NE(store_error_as<session::store_err::NotFound>(unknown.error()), nullptr) << unknown.error().to_string();
    // A lease needs neither a log nor an index, so this acquire succeeds for an unknown id as long
    // as nobody holds it. A failed resume must therefore not leave its lease behind.
    EXPECT_TRUE(session::acquire_lease(store_dir(), "nope"));  // released again

    auto unsafe = bind(request({SessionChoice::Resume{"../../escape"}}));
    ASSERT_FALSE(unsafe);
    EXPECT_NE(store_error_as<session::store_err::InvalidId>(unsafe.error()), nullptr) << unsafe.error().to_string();
    EXPECT_FALSE(fs::exists(dirs_.user_data_dir / "escape.lease"));
    // Joined to the store path without a check, the id would put its lease file two levels above
    // the store, which is the path tested here.
    EXPECT_FALSE(fs::exists(store_dir().parent_path().parent_path() / "escape.lease"));
}

TEST_F(SessionBindingTest, EphemeralOpensNothing) {
    auto bound = bind(request({SessionChoice::Ephemeral{}}));
    ASSERT_TRUE(bound);
    EXPECT_FALSE(bound->session_id);
    EXPECT_FALSE(bound->session_store);
    EXPECT_FALSE(bound->event_session);
    // The fixture never creates this directory, so its absence covers the store, the lease and the
    // index together.
    EXPECT_FALSE(fs::exists(dirs_.user_data_dir));
    // Binding a new session pins the project's id under this folder; an ephemeral one must not
    // leave even that.
    EXPECT_FALSE(fs::exists(work_ / ".quorvel"));
}

TEST(NewSessionRecords, RecordAndStamp) {
    const auto meta = new_session_record("abc", "/w", 1234);
    EXPECT_EQ(meta.v, 1U);
    EXPECT_EQ(meta.id, "abc");
    EXPECT_EQ(meta.name, "session-abc");
    EXPECT_EQ(meta.working_dir, "/w");
    EXPECT_EQ(meta.created_at, 1234);
    EXPECT_EQ(meta.updated_at, 1234);
    // A fresh record starts as Unconfirmed, while the bound sessions above carry Native, so the
    // owner is set after this function returns.
    EXPECT_EQ(meta.owner, session::StorageOwner::Unconfirmed);
    EXPECT_EQ(meta.turn_count + meta.message_count, 0U);
    EXPECT_FALSE(meta.user_renamed || meta.ai_named || meta.import_info || meta.fork_info || meta.parent);

    ManualClock clock;
    const auto header = new_session_stamp("abc", clock);
    EXPECT_EQ(header.version, 15U);
    EXPECT_EQ(header.id, "abc");
    // Relies on the manual clock standing still between the stamp and this second reading.
    EXPECT_EQ(header.created_at, now_unix_ms(clock));
    // The stamp leaves the working directory and context unset. Headers of bound sessions have
    // both, so the binding fills them in later.
    EXPECT_FALSE(header.cwd || header.parent || header.context || header.member);
    EXPECT_EQ(header.inherited, 0U);

    kernel::SessionSnapshot snapshot;
    EXPECT_TRUE(check_snapshot_version(snapshot));
    // These are the neighbours of the supported version 1, so an older snapshot is refused just
    // like a newer one.
    for (std::uint32_t version : {0U, 2U}) {
        snapshot.version = version;
        EXPECT_FALSE(check_snapshot_version(snapshot)) << version;
    }
}

}  // namespace
}  // namespace quorvel::coding::parts
