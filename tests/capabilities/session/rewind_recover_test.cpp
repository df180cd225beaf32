// Settling a rewind an earlier run left half-done, by the journal's state: finished, undone with
// the files put back, or blocked with the reason, the journal removed only at the very end.
#include "capabilities/session/rewind_recover.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/rewind_ops.hpp"
#include "capabilities/session/rewind_transaction.hpp"
#include "capabilities/session/snapshot.hpp"
#include "support/git_repo.hpp"

namespace quorvel::capabilities::session::rewind {
namespace {

// Runs recovery and rewind transactions against a Git repository in a scratch directory, then
// compares the workspace files, the ledger of points, the journal and the recovery refs. The
// RewindRecovery fixture captures an old and a latest tree and leaves the workspace as a half-done
// rewind would; its tests put a journal in place by hand where one is wanted and call
// recover_pending. RewindTransaction starts from that fixture but returns to a settled state
// first, so update_checkpoint writes the journal there and a commit, roll back or finish mode
// closes it.
std::string recovered_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The text is the one thing that varies, so "current" equals the conversation the fixture stores,
// while "other" and "earlier" stand for a different one.
kernel::SessionSnapshot recovery_conversation(std::string text) {
    kernel::SessionSnapshot snapshot;
    kernel::Message m;
    m.role = kernel::Role::User;
    m.text = std::move(text);
    snapshot.messages.push_back(std::move(m));
    return snapshot;
}

// After construction `before` is the tree with the old a.txt, `recovery` the tree with the latest
// one, and the workspace holds the old text. An undo therefore shows as a changed file and a
// finish as an unchanged one.
class RewindRecovery : public ::testing::Test {
protected:
    RewindRecovery() {
        quorvel::testing::init_git_repo(repo);
        std::filesystem::create_directories(sessions);
        lease = acquire_lease(sessions, "s1").value();
        // The context carries the lease and the paths recovery needs to find the store by itself,
        // which matters for the tests that pass a cell with no open store.
        context = RecoveryContext{{sessions, "s1", lease}, data, ".quorvel", repo, process_env()};
        // The bucket comes from the canonical repository path. It has to be the same folder
        // recovery works out from the context, because a later test damages files under store_path
        // and expects recovery to notice.
        store_path = store_dir(data, project_bucket(std::filesystem::canonical(repo), ".quorvel"), "s1");
        cell.state.store = RewindGitStore::open(store_path, std::filesystem::canonical(repo)).value();
        quorvel::testing::write_text(repo / "a.txt", "before the rewound turn\n");
        // The two captures depend on the writes around them: this one must run while a.txt holds
        // the old text, and the next one after the latest text is written.
        before = capture();
        quorvel::testing::write_text(repo / "a.txt", "person's latest state\n");
        recovery = capture();
        // The interrupted rewind had already put the old file back.
        quorvel::testing::write_text(repo / "a.txt", "before the rewound turn\n");
        // EXPECT is used because the fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(pin_recovery_tree(*cell.state.store, recovery));
        // This is the stored conversation that a journal's target is compared with: a target of
        // "current" counts as reached, any other text as missed.
        const std::string bytes = encode_snapshot(recovery_conversation("current"), "snapshot").value();
        EXPECT_TRUE(atomic_write(sessions / "s1.snapshot", bytes));
    }

    // The guard lives until the return, so the capture runs with the store locked. The `rewind::`
    // prefix is needed, as a plain `capture` would name this member function, which takes no
    // argument.
    std::string capture() {
        auto guard = cell.state.store->lock().value();
        return rewind::capture(*cell.state.store).value();
    }

    // Builds the journal of a rewind that removes turn 2. Two previous points against one retained
    // point make the outcome countable: a ledger of one point means the rewind was finished, a
    // ledger of two means it was undone.
    RewindTransactionJournal journal(bool committed, std::optional<kernel::SessionSnapshot> target) {
        RewindTransactionJournal j;
        RewindPoint p1{1, 1, "first", before, before, {}};
        RewindPoint p2{2, 2, "second", before, recovery, {{"a.txt", 1, 1, false}}};
        j.previous_points = {p1, p2};
        j.retained_points = {p1};
        j.recovery_tree = recovery;
        // The undo takes the files to put back from this list, so it has to go with a recovery
        // tree; the case without a tree clears both.
        j.restored_files = {"a.txt"};
        j.target_snapshot = std::move(target);
        j.committed = committed;
        return j;
    }

    // A directory with the journal's name also counts as existing, which is why the test that
    // plants one removes it before asking.
    bool journal_exists() { return std::filesystem::exists(sessions / "s1.rewind.txn.json"); }

    // Members are initialised in the order they are declared, so this must stay above the paths
    // built from it; it is also destroyed after them and after the lease and the cell.
    quorvel::testing::ScratchDir scratch;
    std::filesystem::path repo = scratch / "repo";
    std::filesystem::path data = scratch / "data";
    std::filesystem::path sessions = scratch / "sessions";
    std::filesystem::path store_path;
    std::shared_ptr<SessionLease> lease;
    RecoveryContext context;
    RewindStateCell cell;
    std::string before;
    std::string recovery;
};

TEST_F(RewindRecovery, JournalStatesDecideFinishOrUndo) {
    // `drop_recovery` takes the tree out of the journal, `ledger_points` is 1 for a finished
    // rewind and 2 for an undone one, and `file_after` is the text a.txt must end with.
    struct Case {
        const char* name;
        bool committed;
        std::optional<kernel::SessionSnapshot> target;
        bool drop_recovery;
        std::size_t ledger_points;
        std::string file_after;
    };
    // A set committed flag finishes the rewind with no target at all. Without the flag, the target
    // decides: "current" matches the stored snapshot and finishes, while "other" or no target is
    // undone. With no recovery tree the undo restores the ledger but has nothing to put back, so
    // a.txt keeps the old text.
    const Case cases[] = {
        {"committed", true, std::nullopt, false, 1, "before the rewound turn\n"},
        {"target reached", false, recovery_conversation("current"), false, 1, "before the rewound turn\n"},
        {"target missed", false, recovery_conversation("other"), false, 2, "person's latest state\n"},
        {"no target", false, std::nullopt, false, 2, "person's latest state\n"},
        {"no recovery tree", false, std::nullopt, true, 2, "before the rewound turn\n"},
    };
    for (const Case& c : cases) {
        quorvel::testing::write_text(repo / "a.txt", "before the rewound turn\n");
        // Settling the case before this one removed the recovery refs, so the tree is pinned again
        // for each round.
        ASSERT_TRUE(pin_recovery_tree(*cell.state.store, recovery));
        RewindTransactionJournal j = journal(c.committed, c.target);
        if (c.drop_recovery) {
            j.recovery_tree.reset();
            j.restored_files.clear();
        }
        ASSERT_TRUE(write_journal(context.files, j));
        recover_pending(cell, context);
        EXPECT_EQ(cell.state.failure, std::nullopt) << c.name;
        EXPECT_EQ(cell.state.points.size(), c.ledger_points) << c.name;
        // The points in memory and the ledger on disk must agree, whichever way the journal was
        // settled.
        EXPECT_EQ(read_ledger(sessions, "s1").value(), cell.state.points) << c.name;
        EXPECT_EQ(recovered_text(repo / "a.txt"), c.file_after) << c.name;
        EXPECT_FALSE(journal_exists()) << c.name;
        // With the tree dropped, the journal no longer names the one pinned above, so the refs are
        // checked only in the other cases.
        if (!c.drop_recovery) {
            EXPECT_EQ(cell.state.store->run({"for-each-ref", "refs/quorvel/recovery/"}).value(), "") << c.name;
        }
    }
}

// The run stopped half-way through restoring the files; before the next start the person edited
// one of them. Undoing the rewind puts back the files as the rewind left them, a file the dying
// rewind left cut short included, never over an edit newer than the journal.
TEST_F(RewindRecovery, UndoKeepsFilesEditedAfterTheStop) {
    // Each file stands for one state at the stop. All five differ between the two trees, so the
    // text found afterwards tells which version won.
    const std::vector<std::string> files{"a.txt", "b.txt", "c.txt", "m.txt", "t.txt"};
    for (const std::string& f : files) quorvel::testing::write_text(repo / f, f + " before the rewound turn\n");
    // The old tree must be captured before the latest texts are written over it; both trees then
    // hold the same five names with different contents.
    const std::string old_tree = capture();
    for (const std::string& f : files) quorvel::testing::write_text(repo / f, f + " latest\n");
    const std::string latest = capture();
    ASSERT_TRUE(pin_recovery_tree(*cell.state.store, latest));
    // Where the stop left them: a.txt restored; b.txt not reached; m.txt removed and t.txt half
    // written by the dying checkout; c.txt then edited by the person, and d.txt (not the rewind's).
    quorvel::testing::write_text(repo / "a.txt", "a.txt before the rewound turn\n");
    std::filesystem::remove(repo / "m.txt");
    // These nine bytes are the beginning of the old text "t.txt before the rewound turn", as a
    // write cut short would leave them. The text given to c.txt below is neither version, nor the
    // beginning of one.
    quorvel::testing::write_text(repo / "t.txt", "t.txt bef");
    quorvel::testing::write_text(repo / "c.txt", "c.txt edited after the stop\n");
    quorvel::testing::write_text(repo / "d.txt", "d.txt edited after the stop\n");

    RewindTransactionJournal j;
    const RewindPoint p1{1, 1, "first", old_tree, old_tree, {}};
    const RewindPoint p2{2, 2, "second", old_tree, latest, {}};
    j.previous_points = {p1, p2};
    j.retained_points = {p1};
    j.recovery_tree = latest;
    // The list names c.txt too, so sparing it is recovery's own decision and not a matter of the
    // journal leaving it out. d.txt is in neither tree nor the list.
    j.restored_files = files;
    ASSERT_TRUE(write_journal(context.files, j));
    recover_pending(cell, context);

    EXPECT_EQ(cell.state.failure, std::nullopt);
    EXPECT_EQ(cell.state.points.size(), 2u);
    EXPECT_FALSE(journal_exists());
    // Four different starting points end alike: a.txt held the old text, b.txt already the latest,
    // m.txt was gone and t.txt was cut short.
    for (const char* f : {"a.txt", "b.txt", "m.txt", "t.txt"})
        EXPECT_EQ(recovered_text(repo / f), std::string(f) + " latest\n") << f;
    EXPECT_EQ(recovered_text(repo / "c.txt"), "c.txt edited after the stop\n");
    EXPECT_EQ(recovered_text(repo / "d.txt"), "d.txt edited after the stop\n");
}

// With no journal, recovery must not even create a ledger file. An unreadable journal sets the
// failure and stays on disk, so the rewind is still pending afterwards.
TEST_F(RewindRecovery, NoJournalChangesNothingAndAnUnreadableOneBlocksRewinding) {
    recover_pending(cell, context);
    EXPECT_EQ(cell.state.failure, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(sessions / "s1.rewind.json"));

    // The other fields are well formed, so the version number alone, 2 against a maximum of 1,
    // causes the refusal.
    quorvel::testing::write_text(sessions / "s1.rewind.txn.json",
                                 R"({"version":2,"previous_points":[],"retained_points":[],"restored_files":[],"committed":false})");
    recover_pending(cell, context);
    ASSERT_TRUE(cell.state.failure);
    EXPECT_TRUE(cell.state.failure->starts_with("pending rewind transaction is unreadable: ")) << *cell.state.failure;
    EXPECT_NE(cell.state.failure->find("unsupported version 2 (maximum 1)"), std::string::npos) << *cell.state.failure;
    EXPECT_TRUE(journal_exists());
}

// The cell passed to recovery has no store, so the undo has to open the one on disk. A changed
// version marker or a folder in place of the lock stops it; a missing lock file does not.
TEST_F(RewindRecovery, UndoWithoutAnOpenStoreUsesTheStoreLeftOnDiskOnlyWhenItIsSafe) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        // No value means the undo is expected to succeed.
        std::optional<std::string> failure;
    };
    const std::filesystem::path lock = store_path / "operation.lock";
    // The lambdas hold references to the paths and run inside the loop, after the store has been
    // reset. The marker must match to the byte: the text used for the reset is accepted, and the
    // same text with a line end is refused.
    const Case cases[] = {
        {"marker with a line end", [&] { quorvel::testing::write_text(store_path / "quorvel-rewind-version", "quorvel-rewind-v1\n"); },
         "pending rewind recovery failed: unsupported legacy rewind store version \"quorvel-rewind-v1\\n\""},
        {"lock is a folder", [&] { std::filesystem::remove(lock); std::filesystem::create_directory(lock); },
         "pending rewind recovery failed: legacy rewind operation lock is unsafe at " + lock.string()},
        {"lock missing", [&] { std::filesystem::remove(lock); }, std::nullopt},
    };
    for (const Case& c : cases) {
        cell.state.failure.reset();
        quorvel::testing::write_text(store_path / "quorvel-rewind-version", "quorvel-rewind-v1");
        // One case leaves a folder here and another leaves nothing. remove_all copes with both,
        // and the empty lock file can then be written.
        std::filesystem::remove_all(lock);
        quorvel::testing::write_text(lock, "");
        quorvel::testing::write_text(repo / "a.txt", "before the rewound turn\n");
        c.damage();
        // A new cell for each case keeps points, failure and store from being carried over from
        // the last one.
        RewindStateCell legacy;
        ASSERT_TRUE(write_journal(context.files, journal(false, std::nullopt)));
        recover_pending(legacy, context);
        EXPECT_EQ(legacy.state.failure, c.failure) << c.name;
        EXPECT_EQ(legacy.state.points.size(), 2u) << c.name << ": the ledger comes first";
        // The journal stays exactly when recovery failed, and the file check below follows the
        // same split: old text on failure, latest text on success.
        EXPECT_EQ(journal_exists(), c.failure.has_value()) << c.name;
        EXPECT_EQ(recovered_text(repo / "a.txt"), c.failure ? "before the rewound turn\n" : "person's latest state\n") << c.name;
    }
}

TEST_F(RewindRecovery, LegacyStoreOutsideAWorktreeIsRefused) {
    RewindStateCell legacy;
    // Only the working directory differs in this copy. Its `files` part still leads to the same
    // session, so recovery does find the journal written below.
    RecoveryContext elsewhere = context;
    // This folder lies beside the repository and not inside it, so it does not belong to that
    // worktree.
    elsewhere.working_dir = scratch / "plain";
    std::filesystem::create_directories(elsewhere.working_dir);
    ASSERT_TRUE(write_journal(context.files, journal(false, std::nullopt)));
    recover_pending(legacy, elsewhere);
    EXPECT_EQ(legacy.state.failure, "pending rewind recovery failed: code rewind requires a Git worktree");
    EXPECT_TRUE(journal_exists());
}

// Starts from a settled session: the workspace matches the tree after turn 2, no recovery ref
// exists, and the ledger holds both points. The base constructor has run by then, so `before` and
// `recovery` are ready for the points declared below.
class RewindTransaction : public RewindRecovery {
protected:
    RewindTransaction() {
        // update_checkpoint refuses a workspace that differs from the last checkpoint, so the old
        // text left by the base fixture has to be replaced first.
        quorvel::testing::write_text(repo / "a.txt", "person's latest state\n");
        // Drops the base fixture's pin, so a ref seen later comes from the rewind under test.
        EXPECT_TRUE(release_recovery_refs(*cell.state.store));
        shared->state.store = cell.state.store;
        EXPECT_TRUE(apply_points(context.files, shared->state, {p1, p2}));
    }

    // The default target "earlier" differs from the stored "current", so commit_if_unchanged would
    // undo this job unless a test changes its target.
    RewindJob job(RewindPoint target, bool restore_code = true) {
        RewindJob j{context.files, shared, std::move(target), restore_code, recovery_conversation("earlier"), enough};
        return j;
    }

    // Gives one object id and a line end per ref, and an empty string for none, so comparing with
    // a single id also shows that no second ref exists.
    std::string recovery_ref() {
        return shared->state.store->run({"for-each-ref", "--format=%(objectname)", "refs/quorvel/recovery/"}).value();
    }

    // Returns exactly the floor, so the disk check has to accept an equal amount.
    static Result<std::uint64_t> enough(const std::filesystem::path&) { return kFreeDiskFloor; }
    std::shared_ptr<RewindStateCell> shared = std::make_shared<RewindStateCell>();
    RewindPoint p1{1, 1, "first", before, before, {}};
    RewindPoint p2{2, 2, "second", before, recovery, {{"a.txt", 1, 1, false}}};
};

TEST_F(RewindTransaction, CodeRewindRestoresFilesThenRollsBackOrCommits) {
    // This step leaves the rewind open: files and ledger are already changed, while the journal
    // and the pinned tree remain so that it can still be undone.
    const RewindReceipt receipt = update_checkpoint(job(p2)).value();
    EXPECT_EQ(receipt.restored_files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(recovered_text(repo / "a.txt"), "before the rewound turn\n");
    EXPECT_EQ(read_ledger(sessions, "s1").value(), std::vector<RewindPoint>{p1});
    EXPECT_TRUE(journal_exists());
    EXPECT_EQ(recovery_ref(), *receipt.recovery_tree + "\n");

    ASSERT_TRUE(roll_back_transaction(context.files, *shared, receipt));
    EXPECT_EQ(recovered_text(repo / "a.txt"), "person's latest state\n");
    EXPECT_EQ(read_ledger(sessions, "s1").value(), (std::vector<RewindPoint>{p1, p2}));
    EXPECT_FALSE(journal_exists());

    // Repeating the same rewind works only if the roll back really returned the workspace and the
    // ledger to where they began.
    const RewindReceipt again = update_checkpoint(job(p2)).value();
    RewindReceipt foreign = again;
    // A receipt is bound to its session. The refusal must also leave the transaction open, since
    // the right receipt is committed just after it.
    foreign.session_id = "s2";
    auto refused = commit_transaction(context.files, *shared, foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "rewind ledger persistence failed: rewind receipt belongs to session s2, not s1");
    ASSERT_TRUE(commit_transaction(context.files, *shared, again));
    EXPECT_FALSE(journal_exists());
    EXPECT_EQ(recovery_ref(), "");
    EXPECT_EQ(shared->state.points, std::vector<RewindPoint>{p1});
}

// Each case spoils one precondition and expects its message, with the ledger on disk, the
// workspace, the journal and the recovery refs as they were before the call.
TEST_F(RewindTransaction, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<RewindJob()> make;
        std::string message;
    };
    // A point from a turn that saved no trees. It blocks a code rewind both as the target and as a
    // later turn than the target.
    const RewindPoint talk{3, 3, "talk only", std::nullopt, std::nullopt, {}};
    const Case cases[] = {
        {"pruned point", [&] { RewindPoint gone = p2; gone.turn_id = 9; return job(gone); }, "rewind ledger persistence failed: rewind point 9 is no longer available"},
        {"no before tree", [&] { shared->state.points.push_back(talk); return job(talk); }, "rewind point has no code snapshot"},
        {"a later turn saved without trees", [&] { shared->state.points.push_back(talk); return job(p2); },
         "rewind point has no code snapshot"},
        {"too little disk", [&] { RewindJob j = job(p2); j.free_disk = [](const std::filesystem::path&) -> Result<std::uint64_t> { return 10; }; return j; },
         "insufficient free disk for a safe rewind (need ≥2 GiB)"},
        {"edited after checkpoint", [&] { quorvel::testing::write_text(repo / "a.txt", "edited by hand\n"); return job(p2); },
         "workspace changed after checkpoint: a.txt"},
        {"missing objects", [&] { shared->state.missing_turns.insert(2); return job(p2); },
         "code rewind for turn 2 is unavailable: workspace snapshot objects are missing"},
        {"journal cannot be written", [&] {
             // A folder at the journal's path makes writing the journal fail, and the rewind must
             // stop there with the files untouched.
             std::filesystem::create_directory(sessions / "s1.rewind.txn.json");
             return job(p2);
         }, "rewind ledger persistence failed: unsafe session file "},
        {"three-character tree id, before any git run", [&] {
             RewindPoint odd{2, 2, "odd", std::string("abc"), recovery, {}};
             shared->state.points = {p1, odd};
             // The store folder does not exist, so running git would give another error. Getting
             // the message about the id shows that it was checked first.
             shared->state.store = RewindGitStore::attach(scratch / "no-store", repo);
             return job(odd);
         }, "unsafe workspace checkpoint path: abc"},
    };
    for (const Case& c : cases) {
        // Some cases change the points, the missing turns or the store in memory, so all three are
        // reset. The ledger on disk needs no reset, because a refusal must not write it.
        shared->state.points = {p1, p2};
        shared->state.missing_turns.clear();
        shared->state.store = cell.state.store;
        quorvel::testing::write_text(repo / "a.txt", "person's latest state\n");
        // The job is made before the file is read, because one case edits a.txt while making it
        // and that edit has to survive the refusal.
        const RewindJob made = c.make();
        const std::string on_disk = recovered_text(repo / "a.txt");
        auto failed = update_checkpoint(made);
        ASSERT_FALSE(failed) << c.name;
        // The journal's own path follows in that one message.
        const bool names_journal = c.message.ends_with("unsafe session file ");
        EXPECT_EQ(names_journal ? failed.error().message().substr(0, c.message.size()) : failed.error().message(), c.message)
            << c.name;
        if (std::filesystem::is_directory(sessions / "s1.rewind.txn.json")) std::filesystem::remove(sessions / "s1.rewind.txn.json");
        EXPECT_FALSE(journal_exists()) << c.name;
        EXPECT_EQ(read_ledger(sessions, "s1").value(), (std::vector<RewindPoint>{p1, p2})) << c.name;
        EXPECT_EQ(recovered_text(repo / "a.txt"), on_disk) << c.name;
        // The last case swapped in a store that does not exist, and the ref query below needs the
        // real one.
        shared->state.store = cell.state.store;
        EXPECT_EQ(recovery_ref(), "") << c.name;
    }
}

// The session's stored conversation is "current": only a receipt whose target is that conversation
// keeps its rewind when finished as "commit only if unchanged".
TEST_F(RewindTransaction, FinishModesKeepOrUndoTheRewind) {
    struct Case {
        const char* name;
        FinishMode mode;
        std::optional<kernel::SessionSnapshot> target;
        bool kept;
    };
    // Two cases show that the plain modes ignore the comparison: commit keeps a rewind whose
    // target is not the stored conversation, and roll back undoes one whose target is.
    const Case cases[] = {
        {"commit", FinishMode::commit, recovery_conversation("earlier"), true},
        {"roll back", FinishMode::roll_back, recovery_conversation("current"), false},
        {"unchanged: the stored conversation is the target", FinishMode::commit_if_unchanged,
         recovery_conversation("current"), true},
        {"unchanged: another conversation is stored", FinishMode::commit_if_unchanged, recovery_conversation("earlier"),
         false},
        {"unchanged: no target", FinishMode::commit_if_unchanged, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A kept rewind leaves only the first point in the ledger, so both are saved again before
        // the next case.
        ASSERT_TRUE(apply_points(context.files, shared->state, {p1, p2}));
        quorvel::testing::write_text(repo / "a.txt", "person's latest state\n");
        RewindJob j = job(p2);
        j.target_snapshot = c.target;
        const RewindReceipt receipt = update_checkpoint(j).value();
        ASSERT_TRUE(finish_transaction(context.files, *shared, receipt, c.mode));
        EXPECT_EQ(recovered_text(repo / "a.txt"), c.kept ? "before the rewound turn\n" : "person's latest state\n");
        const std::vector<RewindPoint> ledger_left = c.kept ? std::vector<RewindPoint>{p1} : std::vector<RewindPoint>{p1, p2};
        EXPECT_EQ(read_ledger(sessions, "s1").value(), ledger_left);
        // Kept or undone, a finished transaction leaves neither a journal nor a pinned tree.
        EXPECT_FALSE(journal_exists());
        EXPECT_EQ(recovery_ref(), "");
    }
}

TEST_F(RewindTransaction, ConversationOnlyRewindRunsNoGit) {
    // With a store folder that does not exist, a git call would fail, so success shows that none
    // was needed.
    shared->state.store = RewindGitStore::attach(scratch / "no-store", repo);
    const RewindReceipt receipt = update_checkpoint(job(p2, /*restore_code=*/false)).value();
    EXPECT_EQ(receipt.recovery_tree, std::nullopt);
    EXPECT_TRUE(receipt.restored_files.empty());
    // The journal on disk must lack the tree as well, since recovery reads it there to decide
    // whether files have to be put back.
    EXPECT_EQ(read_journal(sessions, "s1").value()->recovery_tree, std::nullopt);
    EXPECT_EQ(recovered_text(repo / "a.txt"), "person's latest state\n");
}

}  // namespace
}  // namespace quorvel::capabilities::session::rewind
