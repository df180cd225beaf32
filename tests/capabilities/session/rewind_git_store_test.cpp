// The rewind store over a real git repository: opening, captures, the restore list, restores
// that follow no link, object and id checks, the recovery reference and the free-disk floor.
#include "capabilities/session/rewind_git_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "capabilities/session/rewind_error.hpp"
#include "capabilities/session/rewind_ops.hpp"
#include "capabilities/session/rewind_restore.hpp"
#include "capabilities/session/session_rewind_store.hpp"
#include "support/git_repo.hpp"

namespace quorvel::capabilities::session {
namespace {

// Binary mode keeps line ends and zero bytes as stored. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a mismatch against the expected content.
std::string store_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// GoogleTest builds a new fixture for each test, so every TEST_F below starts with its own
// repository and a freshly opened store and may damage both.
class RewindStoreFixture : public ::testing::Test {
protected:
    RewindStoreFixture() {
        quorvel::testing::init_git_repo(repo);
        store = RewindGitStore::open(git_dir, repo).value();
    }

    // The caller of rewind::capture has to hold the store's lock, and the guard lives until the
    // return, covering the whole capture. The result is a tree id, which depends on content alone:
    // equal ids mean equal workspaces.
    std::string capture() {
        auto guard = store->lock().value();
        return rewind::capture(*store).value();
    }

    // The order of these members matters. Both paths are built from `scratch`, so it has to come
    // first, and `store`, declared last, is destroyed before the folder it works in.
    quorvel::testing::ScratchDir scratch;
    std::filesystem::path repo = scratch / "repo";
    std::filesystem::path git_dir = scratch / "data/rewind/0123456789abcdef/s1";
    std::shared_ptr<RewindGitStore> store;
};

TEST_F(RewindStoreFixture, OpeningWritesConfigMarkerAlternatesOnceAndKeepsTheStorePrivate) {
    const std::string config = store_file_bytes(git_dir / "config");
    // Git writes its own settings when the store is initialised and the core block is appended
    // behind them, so the test looks at the end of the file.
    EXPECT_TRUE(config.ends_with(kRewindStoreCoreConfig)) << config;
    EXPECT_EQ(kRewindStoreCoreConfig.size(), 60u);
    EXPECT_EQ(store_file_bytes(git_dir / "quorvel-rewind-version"), "quorvel-rewind-v1");
    // The alternates file lets git in the store read the repository's existing objects without
    // copying them. It holds one resolved path and a line end.
    EXPECT_EQ(store_file_bytes(git_dir / "objects/info/alternates"),
              std::filesystem::canonical(repo / ".git/objects").string() + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(git_dir.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must give access to the owner and nobody
    // else.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second open neither initialises again nor appends the core block twice.
    ASSERT_TRUE(RewindGitStore::open(git_dir, repo));
    // The whole file is compared, so a core block appended a second time would show.
    EXPECT_EQ(store_file_bytes(git_dir / "config"), config);
}

TEST_F(RewindStoreFixture, OpeningCompletesAStoreWhoseFirstOpenDiedBeforeTheCoreBlock) {
    const std::string config = store_file_bytes(git_dir / "config");
    // Cutting off exactly the length of the core block leaves what a first open had on disk if it
    // stopped between initialising the store and appending the block.
    std::ofstream(git_dir / "config", std::ios::binary | std::ios::trunc)
        << config.substr(0, config.size() - kRewindStoreCoreConfig.size());
    ASSERT_TRUE(RewindGitStore::open(git_dir, repo));
    EXPECT_EQ(store_file_bytes(git_dir / "config"), config);
}

TEST_F(RewindStoreFixture, OpeningCompletesAVersionMarkerItsFirstOpenLeftEmpty) {
    // Truncating without writing leaves the marker present but empty. Its existence alone must not
    // be taken as proof that the store was completed.
    std::ofstream(git_dir / kRewindVersionFile, std::ios::binary | std::ios::trunc).flush();
    ASSERT_TRUE(RewindGitStore::open(git_dir, repo));
    EXPECT_EQ(store_file_bytes(git_dir / kRewindVersionFile), kRewindVersionMarker);
    // A marker of another version is never overwritten.
    std::ofstream(git_dir / kRewindVersionFile, std::ios::binary | std::ios::trunc) << "quorvel-rewind-v9";
    // Opening still succeeds with the foreign marker in place; it is just left as it is.
    ASSERT_TRUE(RewindGitStore::open(git_dir, repo));
    EXPECT_EQ(store_file_bytes(git_dir / kRewindVersionFile), "quorvel-rewind-v9");
}

TEST(RewindStoreOpen, WorktreeWhoseGitIsAFileGetsNoAlternatesButAWorkingStore) {
    quorvel::testing::ScratchDir scratch;
    // In a linked worktree `.git` is a file that names the real git folder. The folder named here
    // does not exist, so there is no object folder to point the store at, and it has to hold the
    // objects itself.
    quorvel::testing::write_text(scratch / "ws/.git", "gitdir: /nowhere\n");
    quorvel::testing::write_text(scratch / "ws/a.txt", "a\n");
    auto store = RewindGitStore::open(scratch / "store", scratch / "ws").value();
    EXPECT_FALSE(std::filesystem::exists(scratch / "store/objects/info/alternates"));
    auto guard = store->lock().value();
    EXPECT_TRUE(rewind::capture(*store));
}

TEST_F(RewindStoreFixture, RestoreBringsBackChangedAddedDeletedBinaryAndOddlyNamedFiles) {
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end: four bytes and the five of " rest" make 9.
    const std::string binary("\x00\x01\xff\xfe rest", 9);
    quorvel::testing::write_text(repo / "a.txt", "one\n");
    quorvel::testing::write_text(repo / "bin.dat", binary);
    quorvel::testing::write_text(repo / "dir with space/x y.txt", "spaces\n");
    quorvel::testing::write_text(repo / "new\nline.txt", "newline\n");
    quorvel::testing::write_text(repo / "sub/gone.txt", "to be deleted\n");
    // This file is the same in both captures, so it must not turn up in the restore list.
    quorvel::testing::write_text(repo / "same.txt", "untouched\n");
    const std::string before = capture();

    quorvel::testing::write_text(repo / "a.txt", "two\n");
    quorvel::testing::write_text(repo / "bin.dat", std::string("\x00\x02", 2));
    quorvel::testing::write_text(repo / "new\nline.txt", "edited\n");
    quorvel::testing::write_text(repo / "dir with space/x y.txt", "edited spaces\n");
    std::filesystem::remove(repo / "sub/gone.txt");
    quorvel::testing::write_text(repo / "added.txt", "new file\n");
    const std::string current = capture();
    ASSERT_NE(before, current);

    // The list names every path that differs between the two trees, including added.txt, which the
    // checkpoint does not have and which a restore must therefore delete. The name with a line end
    // in it comes back as one entry.
    const auto paths = rewind::paths_to_restore(*store, before, current).value();
    const std::vector<std::string> expected{"a.txt",          "added.txt",   "bin.dat", "dir with space/x y.txt",
                                            "new\nline.txt", "sub/gone.txt"};
    EXPECT_EQ(paths, expected);
    // changed_paths narrows the question to the given paths: same.txt is asked about but did not
    // change, and bin.dat changed but was not asked about.
    EXPECT_EQ(rewind::changed_paths(*store, before, current, {"same.txt", "a.txt", "added.txt"}).value(),
              (std::vector<std::string>{"a.txt", "added.txt"}));

    ASSERT_TRUE(rewind::restore_paths_locked(*store, before, paths));
    // The new capture has the id of the first one, so names and contents all match, and nothing
    // added in between is left over.
    EXPECT_EQ(capture(), before);
    EXPECT_EQ(store_file_bytes(repo / "bin.dat"), binary);
    EXPECT_EQ(store_file_bytes(repo / "sub/gone.txt"), "to be deleted\n");
    EXPECT_FALSE(std::filesystem::exists(repo / "added.txt"));
    EXPECT_EQ(store_file_bytes(repo / "new\nline.txt"), "newline\n");
}

TEST_F(RewindStoreFixture, RestoreWritesAndRemovesNothingThroughASymbolicLink) {
    // The outside folder has files under the same names as the paths restored below, so a write or
    // a removal that followed a link would hit them.
    quorvel::testing::write_text(scratch / "outside/f.txt", "outside f\n");
    quorvel::testing::write_text(scratch / "outside/g.txt", "outside g\n");
    quorvel::testing::write_text(repo / "d/f.txt", "inside f\n");
    const std::string before = capture();

    // `d` becomes a link to a folder outside the workspace, `e` another one.
    std::filesystem::remove_all(repo / "d");
    std::filesystem::create_directory_symlink(scratch / "outside", repo / "d");
    std::filesystem::create_directory_symlink(scratch / "outside", repo / "e");
    // The two paths test opposite actions. The checkpoint has d/f.txt, so it must be written; it
    // has no e/g.txt, so that one is to be removed, and following the link would delete the file
    // outside.
    ASSERT_TRUE(rewind::restore_paths_locked(*store, before, {"d/f.txt", "e/g.txt"}));

    // The link itself had to give way to a real folder before the file could be written inside the
    // workspace.
    EXPECT_FALSE(std::filesystem::is_symlink(repo / "d"));
    EXPECT_EQ(store_file_bytes(repo / "d/f.txt"), "inside f\n");
    EXPECT_EQ(store_file_bytes(scratch / "outside/f.txt"), "outside f\n");
    EXPECT_EQ(store_file_bytes(scratch / "outside/g.txt"), "outside g\n");
}

// A path that changed between file and folder: whichever side the checkpoint had comes back.
TEST(RewindStoreRestore, FileAndFolderSwappedAtOnePathAreBothRestored) {
    // Both lists hold path and text pairs: the workspace at the checkpoint and the workspace that
    // replaces it.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> checkpoint;
        std::vector<std::pair<std::string, std::string>> later;
    };
    const std::vector<Case> cases{
        {"folder became a file", {{"a/x.txt", "in folder\n"}, {"keep.txt", "k\n"}}, {{"a", "now a file\n"}, {"keep.txt", "k\n"}}},
        {"file became a folder", {{"a", "a file\n"}, {"keep.txt", "k\n"}}, {{"a/x.txt", "in folder\n"}, {"keep.txt", "k\n"}}},
        {"deep folder became a file",
         {{"a/b/c.txt", "deep\n"}, {"a/b/d.txt", "deep too\n"}},
         {{"a/b", "flat\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::testing::ScratchDir scratch;
        const std::filesystem::path repo = scratch / "repo";
        quorvel::testing::init_git_repo(repo);
        auto store = RewindGitStore::open(scratch / "store", repo).value();
        auto capture_now = [&] {
            auto guard = store->lock().value();
            return rewind::capture(*store).value();
        };
        for (const auto& [path, text] : c.checkpoint) quorvel::testing::write_text(repo / path, text);
        const std::string before = capture_now();
        // This removes the first component of each path, for example all of `a` for a/b/c.txt, so
        // that the later state can put a file where a folder was, or the reverse.
        for (const auto& [path, text] : c.checkpoint) std::filesystem::remove_all(repo / std::filesystem::path(path).begin()->string());
        for (const auto& [path, text] : c.later) quorvel::testing::write_text(repo / path, text);
        const std::string current = capture_now();

        // Both sides of a swap are in play. When folder `a` became a file, the file `a` has to go
        // before a/x.txt can be written again.
        const auto paths = rewind::paths_to_restore(*store, before, current).value();
        auto restored = rewind::restore_paths_locked(*store, before, paths);
        ASSERT_TRUE(restored) << restored.error().to_string();
        // Equal tree ids cover the whole workspace, while the loop below reads the files back and
        // names the one that differs.
        EXPECT_EQ(capture_now(), before);
        for (const auto& [path, text] : c.checkpoint) EXPECT_EQ(store_file_bytes(repo / path), text) << path;
    }
}

TEST_F(RewindStoreFixture, CapturesAndRestoresKeepBytesWhateverTheWorktreeAttributesSay) {
    // With these attributes git would normally turn CRLF into LF when adding a file and write CRLF
    // on checkout. A store that obeyed them would bring lf.txt back with different line ends.
    quorvel::testing::write_text(repo / ".gitattributes", "* text eol=crlf\n*.bin filter=upper\n");
    quorvel::testing::write_text(repo / "lf.txt", "one\ntwo\n");
    quorvel::testing::write_text(repo / "crlf.txt", "one\r\ntwo\r\n");
    const std::string before = capture();
    quorvel::testing::write_text(repo / "lf.txt", "changed\n");
    quorvel::testing::write_text(repo / "crlf.txt", "changed\n");
    ASSERT_TRUE(rewind::restore_paths_locked(*store, before, {"lf.txt", "crlf.txt"}));
    // One file has LF and the other CRLF, so any conversion, whichever way it went, would change
    // at least one of them.
    EXPECT_EQ(store_file_bytes(repo / "lf.txt"), "one\ntwo\n");
    EXPECT_EQ(store_file_bytes(repo / "crlf.txt"), "one\r\ntwo\r\n");
}

TEST_F(RewindStoreFixture, ObjectIdsAndPathsAreCheckedBeforeGitRuns) {
    struct IdCase {
        std::string id;
        bool ok;
    };
    // An accepted id has 4 to 64 hexadecimal digits in either case. The last row matters because
    // an id goes onto git's command line, where a leading dash would be read as an option.
    const IdCase ids[] = {{"abc", false},           {"abcd", true},           {std::string(64, 'f'), true},
                          {std::string(65, 'f'), false}, {std::string(40, 'A'), true}, {std::string(39, 'a') + "g", false},
                          {"", false},              {"--output=x", false}};
    for (const IdCase& c : ids) EXPECT_EQ(static_cast<bool>(rewind::check_object_id(c.id)), c.ok) << c.id;

    // A store whose directory does not exist: any git run would fail differently.
    auto absent = RewindGitStore::attach(scratch / "no-store", repo);
    // This id is well formed though it names no object, so the refusals below come from the other
    // argument.
    const std::string good(40, 'a');
    auto diff = rewind::paths_to_restore(*absent, "abc", good);
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().message(), "unsafe workspace checkpoint path: abc");
    // One bad path refuses the whole list, and the message names that path rather than the
    // harmless one before it.
    auto restore = rewind::restore_paths(*absent, good, {"ok.txt", "../escape"});
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().message(), "unsafe workspace checkpoint path: ../escape");
    EXPECT_EQ(rewind::pin_recovery_tree(*absent, "xyz1").error().message(), "unsafe workspace checkpoint path: xyz1");
    // Nothing to compare runs nothing, whatever the ids.
    EXPECT_TRUE(rewind::changed_paths(*absent, "bad", "ids", {}).value().empty());
}

TEST_F(RewindStoreFixture, MissingObjectsStopARestoreBeforeAnyFileIsTouched) {
    quorvel::testing::write_text(repo / "only-here.txt", "store copy\n");
    const std::string before = capture();
    quorvel::testing::write_text(repo / "only-here.txt", "edited\n");
    // The blob lives only in the store (the repository never saw it): drop it there.
    const std::string listing = store->run({"ls-tree"}, {before}).value();
    const std::size_t line = listing.find("only-here.txt");
    // An ls-tree line reads mode, type, id, tab, name. Searching backwards from the name finds the
    // "blob " of the same line; five characters further on the 40-digit id starts.
    const std::string blob = listing.substr(listing.rfind("blob ", line) + 5, 40);
    // Git keeps a loose object in a folder named after the first two digits of its id, in a file
    // named after the rest.
    std::filesystem::remove(git_dir / "objects" / blob.substr(0, 2) / blob.substr(2));

    auto restored = rewind::restore_paths_locked(*store, before, {"only-here.txt"});
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), "validate rewind objects failed: snapshot " + before +
                                              " contains missing or unreadable objects; workspace was not restored");
    // The edited text is still there, so the objects were checked before the first write. A check
    // made while writing could leave the workspace half restored.
    EXPECT_EQ(store_file_bytes(repo / "only-here.txt"), "edited\n");
}

TEST_F(RewindStoreFixture, RecoveryReferenceIsPinnedAndReleased) {
    const std::string tree = capture();
    ASSERT_TRUE(rewind::pin_recovery_tree(*store, tree));
    // The reference points straight at the tree. As long as it exists the tree stays reachable, so
    // git's clean-up does not drop it.
    EXPECT_EQ(store->run({"for-each-ref", "--format=%(objectname)", std::string(kRecoveryRef)}).value(), tree + "\n");
    ASSERT_TRUE(rewind::release_recovery_refs(*store));
    // The whole refs/quorvel/ prefix is listed, so the release must leave no other reference
    // behind either.
    EXPECT_EQ(store->run({"for-each-ref", "refs/quorvel/"}).value(), "");

    // With --quiet git reports the missing reference by its exit status and prints no message, so
    // the text checked below has to come from the store.
    auto failed = store->run({"rev-parse", "--verify", "--quiet"}, {"refs/quorvel/none"});
    ASSERT_FALSE(failed);
    // The error is also recognisable by kind, not only by its wording.
    ASSERT_NE(rewind_store_error(failed.error()), nullptr);
    EXPECT_TRUE(failed.error().message().starts_with("workspace checkpoint git command failed")) << failed.error().message();
}

// A turn that cloned or initialised a repository inside the workspace: the store records it as a
// commit id alone, so a rewind leaves that repository (its files and history) as it is and
// restores everything else.
TEST_F(RewindStoreFixture, NestedRepositoriesAreLeftAsTheyAreAndTheRestIsRestored) {
    quorvel::testing::write_text(repo / "a.txt", "one\n");
    quorvel::testing::write_text(repo / "pkg/x.txt", "plain folder\n");
    const std::string before = capture();

    quorvel::testing::write_text(repo / "a.txt", "two\n");
    quorvel::testing::init_git_repo(repo / "vendor/lib");  // a new repository with a commit
    quorvel::testing::write_text(repo / "vendor/lib/src.c", "int lib;\n");
    // pkg/x.txt was an ordinary file at the checkpoint. Once its folder is a repository, the tree
    // no longer lists the file and has an entry for pkg instead, so the comparison would otherwise
    // ask for both to be changed.
    quorvel::testing::init_git_repo(repo / "pkg");  // an existing folder becomes a repository
    quorvel::testing::write_text(repo / "pkg/x.txt", "edited inside the nested repository\n");
    const std::string current = capture();

    const auto paths = rewind::paths_to_restore(*store, before, current).value();
    // Neither the new repository nor the converted folder appears, although both differ between
    // the two trees.
    EXPECT_EQ(paths, std::vector<std::string>{"a.txt"});
    ASSERT_TRUE(rewind::restore_paths_locked(*store, before, paths));
    // A journal written by an older run may still list them: they are passed over as well.
    auto listed = rewind::restore_paths_locked(*store, before, {"a.txt", "pkg", "pkg/x.txt", "vendor/lib"});
    // Passing over a nested repository is not a failure: the call succeeds even though three of
    // the four listed paths are left alone.
    EXPECT_TRUE(listed) << listed.error().to_string();

    EXPECT_EQ(store_file_bytes(repo / "a.txt"), "one\n");
    EXPECT_EQ(store_file_bytes(repo / "vendor/lib/src.c"), "int lib;\n");
    EXPECT_TRUE(std::filesystem::is_directory(repo / "vendor/lib/.git"));
    // The checkpoint had "plain folder" here, so this text shows that the listed path was skipped
    // and not restored.
    EXPECT_EQ(store_file_bytes(repo / "pkg/x.txt"), "edited inside the nested repository\n");
    EXPECT_TRUE(std::filesystem::is_directory(repo / "pkg/.git"));
}

// A git killed mid-write (the agent's process group took a Ctrl-C) leaves its lock file in the
// store; the next operation clears it and goes on, unless a git on this store still runs.
TEST_F(RewindStoreFixture, LockFilesOfAKilledStoreGitAreClearedUnlessOneStillRuns) {
    quorvel::testing::write_text(repo / "a.txt", "one\n");
    const std::string before = capture();
    quorvel::testing::write_text(repo / "a.txt", "two\n");
    const std::string after = capture();
    // The user's own repository has a lock of its own that is none of the store's business.
    quorvel::testing::write_text(repo / ".git/index.lock", "");

    // Each row plants one lock file and runs the operation whose git would stop at it. Git names a
    // lock after the file it protects with .lock added, so the index used for captures, the one
    // used for restores and the reference each have their own.
    struct Case {
        const char* name;
        std::filesystem::path lock;
        std::function<Result<void>()> operation;
    };
    const Case cases[] = {
        {"capture index", git_dir / "index.lock", [&]() -> Result<void> {
             // Unlike the other two operations, a capture expects its caller to hold the store's
             // lock, so this row takes it first.
             auto guard = store->lock();
             if (!guard) return std::move(guard).error();
             auto tree = rewind::capture(*store);
             if (!tree) return std::move(tree).error();
             return {};
         }},
        {"restore index", git_dir / "restore.index.lock",
         [&] { return rewind::restore_paths_locked(*store, before, {"a.txt"}); }},
        {"recovery reference", git_dir / "refs/quorvel/recovery/current.lock",
         [&] { return rewind::pin_recovery_tree(*store, after); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::testing::write_text(c.lock, "half written");
        auto done = c.operation();
        EXPECT_TRUE(done) << done.error().to_string();
        // The operation must remove the leftover as well as succeed, or the next git would stop at
        // the same file.
        EXPECT_FALSE(std::filesystem::exists(c.lock));
    }
    // The second row restored the first checkpoint, so its operation really ran and did not merely
    // report success.
    EXPECT_EQ(store_file_bytes(repo / "a.txt"), "one\n");
    EXPECT_TRUE(std::filesystem::exists(repo / ".git/index.lock"));

    // A git of this store that outlived its runtime may still be writing: its lock stays.
    const std::string marker = "QUORVEL_REWIND_STORE=" + git_dir.string();
    // posix_spawn takes arrays of non-const pointers but does not write to the strings, so the
    // casts are harmless. Both arrays have to end with a null pointer.
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* const envp[] = {const_cast<char*>(marker.c_str()), nullptr};
    pid_t orphan = 0;
    ASSERT_EQ(::posix_spawn(&orphan, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
    quorvel::testing::write_text(git_dir / "index.lock", "");
    {
        // The guard belongs to this block, so the store's lock is free again before it is taken a
        // second time further down.
        auto guard = store->lock().value();
        auto refused = rewind::capture(*store);
        ASSERT_FALSE(refused);
        // The refusal has to name the lock file, which tells the reader what stands in the way.
        EXPECT_NE(refused.error().to_string().find("index.lock"), std::string::npos) << refused.error().to_string();
        EXPECT_TRUE(std::filesystem::exists(git_dir / "index.lock"));
    }
    ::kill(orphan, SIGKILL);
    // Waiting for the killed process makes sure it has ended and been collected before the next
    // capture looks for running gits.
    int status = 0;
    ::waitpid(orphan, &status, 0);
    auto guard = store->lock().value();
    EXPECT_TRUE(rewind::capture(*store));
    // The same file that was left alone a moment ago is now cleared; the only change is that its
    // possible owner has gone.
    EXPECT_FALSE(std::filesystem::exists(git_dir / "index.lock"));
}

TEST_F(RewindStoreFixture, PreparedRestoreGuardsEditsAfterTheCheckpointAndReleasesItsPin) {
    quorvel::testing::write_text(repo / "kept.txt", "turn 1\n");
    const std::string before = capture();
    quorvel::testing::write_text(repo / "kept.txt", "turn 2\n");
    quorvel::testing::write_text(repo / "made.txt", "turn 2\n");
    const std::string current = capture();
    // This probe reports exactly the floor, so the tests that use it also require that the floor
    // itself is enough.
    const auto enough = [](const std::filesystem::path&) -> Result<std::uint64_t> { return rewind::kFreeDiskFloor; };
    const auto too_little = [](const std::filesystem::path&) -> Result<std::uint64_t> { return 1024; };

    // The probe is passed in, so a full disk can be played without one. Nothing has been edited
    // yet, which leaves the disk as the only reason to refuse.
    auto short_disk = rewind::prepare_restore(*store, before, current, too_little);
    ASSERT_FALSE(short_disk);
    EXPECT_EQ(short_disk.error().message(), "insufficient free disk for a safe rewind (need ≥2 GiB)");

    // The person edits a file the rewind would overwrite: refused, naming it, the pin released.
    quorvel::testing::write_text(repo / "kept.txt", "edited by hand\n");
    // `current` was captured when kept.txt held "turn 2". The file now differs from that, so a
    // rewind would destroy work that no checkpoint has.
    auto edited = rewind::prepare_restore(*store, before, current, enough);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), "workspace changed after checkpoint: kept.txt");
    // Refusing has to undo its own preparation: a pin left here would keep a tree alive for a
    // rewind that never took place.
    EXPECT_EQ(store->run({"for-each-ref", "refs/quorvel/recovery/"}).value(), "");
    EXPECT_EQ(store_file_bytes(repo / "kept.txt"), "edited by hand\n");

    // Writing the old text back is enough to lift the refusal, since the comparison goes by
    // content.
    quorvel::testing::write_text(repo / "kept.txt", "turn 2\n");
    const auto checkpoint = rewind::prepare_restore(*store, before, current, enough).value();
    // made.txt is listed although the checkpoint does not have it, because restoring means
    // deleting it.
    EXPECT_EQ(checkpoint.restored_files, (std::vector<std::string>{"kept.txt", "made.txt"}));
    // After a successful preparation the pin stays in place, so the recovery tree is protected
    // while perform_restore changes files.
    EXPECT_EQ(store->run({"for-each-ref", "--format=%(objectname)", std::string(kRecoveryRef)}).value(), checkpoint.recovery_tree + "\n");
    ASSERT_TRUE(rewind::perform_restore(*store, before, checkpoint, enough));
    EXPECT_EQ(capture(), before);

    // The store's folder does not exist, so this message can only appear if the id is checked
    // before any git runs.
    auto bad_id = rewind::prepare_restore(*RewindGitStore::attach(scratch / "no-store", repo), "abc", current, enough);
    EXPECT_EQ(bad_id.error().message(), "unsafe workspace checkpoint path: abc");
}

// A file name that is not UTF-8 cannot be carried through the restore list: the rewind is refused
// before anything is touched, never reported done with that file left as it is.
TEST_F(RewindStoreFixture, RestoreOfAFileNameThatIsNotUtf8IsRefusedUntouched) {
    // The byte E9 is an accented e in Latin-1, but followed by a full stop it is not valid UTF-8.
    const std::string latin1_name = "caf\xe9.txt";
    quorvel::testing::write_text(repo / latin1_name, "turn 1\n");
    const std::string before = capture();
    quorvel::testing::write_text(repo / latin1_name, "turn 2\n");
    const std::string current = capture();
    const auto enough = [](const std::filesystem::path&) -> Result<std::uint64_t> { return rewind::kFreeDiskFloor; };

    auto prepared = rewind::prepare_restore(*store, before, current, enough);
    ASSERT_FALSE(prepared) << "restore list: " << ::testing::PrintToString(prepared->restored_files);
    // The message itself has to be valid UTF-8, so the byte is shown as the replacement character
    // U+FFFD. The altered name would not match the file on disk, which is why it cannot serve in
    // the list.
    EXPECT_EQ(prepared.error().message(), "unsafe workspace checkpoint path: caf\uFFFD.txt");
    EXPECT_EQ(store_file_bytes(repo / latin1_name), "turn 2\n");
    // The refusal also leaves no recovery reference behind, as with the hand-edited file above.
    EXPECT_EQ(store->run({"for-each-ref", "refs/quorvel/recovery/"}).value(), "");
}

TEST_F(RewindStoreFixture, SessionStoreSavesTurnPointsIntoTheLedgerAndAnswersTheBaseline) {
    std::filesystem::create_directories(scratch / "sessions");
    // The test keeps its own pointer to the shared state, so it can change that state later while
    // the session goes on using it.
    auto cell = std::make_shared<RewindStateCell>();
    cell->state.store = store;
    SessionRewindStore session(cell, {scratch / "sessions", "s1", acquire_lease(scratch / "sessions", "s1").value()});
    EXPECT_EQ(session.baseline().error().message(), "这个会话还没有动过工作区");

    quorvel::testing::write_text(repo / "a.txt", "one\ntwo\n");
    const std::string pin = capture_pin_name(1);
    // There are two layers to unwrap: the outer result says whether the capture failed, and the
    // inner optional is empty when there is no store to capture into.
    const std::string before = session.capture(pin).value().value();
    EXPECT_EQ(store->run({"for-each-ref", "--format=%(objectname)", pin}).value(), before + "\n");
    quorvel::testing::write_text(repo / "a.txt", "one\nthree\n");
    // The point is given just the tree from before the turn; saving it captures the workspace
    // again for the tree after it.
    ASSERT_TRUE(session.save_turn_rewind_point({1, 1, "edit a", before}));
    // A turn without a tree from before still gets a point, so the ledger has an entry for it, but
    // no tree is recorded on either side.
    ASSERT_TRUE(session.save_turn_rewind_point({2, 2, "just talk", std::nullopt}));
    // The second point for turn 2 is refused even though its other values differ, so a turn has at
    // most one entry and the ledger below has two.
    auto again = session.save_turn_rewind_point({2, 3, "same turn", std::nullopt});
    ASSERT_FALSE(again);

    const auto points = rewind::read_ledger(scratch / "sessions", "s1").value();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].before_tree, before);
    EXPECT_EQ(points[0].after_tree, capture());
    // Replacing "two" with "three" counts as one line added and one removed.
    EXPECT_EQ(points[0].files, (std::vector<FileChangeSummary>{{"a.txt", 1, 1, false}}));
    EXPECT_EQ(points[1].before_tree, std::nullopt);
    EXPECT_EQ(points[1].after_tree, std::nullopt);
    // The baseline is the tree from before the first turn that has one; the point of turn 2, which
    // has none, does not disturb it.
    EXPECT_EQ(session.baseline().value(), before);
    cell->state.missing_turns.insert(1);
    EXPECT_EQ(session.baseline().error().message(), "workspace baseline for turn 1 is missing");
    // Once a turn is marked as missing, its tree is withheld from the listed points as well,
    // though the ledger read above had it.
    EXPECT_EQ(session.list_points()[0].before_tree, std::nullopt);

    cell->state.store.reset();
    cell->state.unavailable = RewindUnavailable{RewindUnavailable::Why::disabled, {}, {}};
    // With rewinding disabled a capture succeeds with no value, so a caller can go on without a
    // checkpoint, whereas the baseline has nothing to answer with and fails.
    EXPECT_EQ(session.capture(capture_pin_name(2)).value(), std::nullopt);
    EXPECT_EQ(session.baseline().error().message(), kCodeRewindDisabled);
}

TEST(RewindStoreDisk, FreeDiskFloorIsTwoGibibytesAndAFailedProbeCountsAsTooLittle) {
    struct Case {
        Result<std::uint64_t> free;
        bool ok;
    };
    // 2 GiB is 2 x 1024^3 = 2,147,483,648 bytes. One byte less is refused and exactly that much
    // passes, so the floor is inclusive. A probe that fails is treated as too little space.
    const Case cases[] = {{2147483647ULL, false}, {2147483648ULL, true}, {Error("statvfs failed"), false}};
    for (const Case& c : cases) {
        // The probe ignores the path and returns the row's value, so the outcome does not depend
        // on the disk of the machine running the test.
        auto checked = rewind::check_free_disk("/", [&](const std::filesystem::path&) { return c.free; });
        EXPECT_EQ(static_cast<bool>(checked), c.ok);
        if (!checked) {
            // A failed probe gives the same message as a full disk; its own text "statvfs failed"
            // is not passed on.
            EXPECT_EQ(checked.error().message(), "insufficient free disk for a safe rewind (need ≥2 GiB)");
        }
    }
}

}  // namespace
}  // namespace quorvel::capabilities::session
