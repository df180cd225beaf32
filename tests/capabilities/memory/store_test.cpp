// The memory store: size limits, windows, the locked writer under contention and conflicts,
// the gitignore guard of the local scope, and links planted in a scope's place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "support/git_repo.hpp"
#include "capabilities/memory/store.hpp"
#include "capabilities/tools/memory_tool.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::memory {
namespace {

using quorvel::testing::TempTree;

// Drives the memory store against real files, with real git, flock, threads and forked processes
// where those matter. Most writes go through edit_document, which takes the lock file, reads the
// document, lets a callback change its lines, writes a temporary file in the lock folder and
// renames it over the original. The helpers here build files of exact sizes, append a line, read
// modes and names, and hold the lock from outside. The tests then look at the bytes, modes and
// names left on disk, after refused writes as well as successful ones.
std::string bullets_of_size(std::size_t bytes) {
    std::string text;
    while (text.size() + 10 <= bytes) text += "- abcdefg\n";
    // A bullet is 10 bytes, so up to 9 bytes are missing at the end and are filled without a line
    // feed. For 65,536 bytes that makes 6,553 bullets and 6 filler letters.
    text += std::string(bytes - text.size(), 'x');
    return text;
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // Drops the file type and keeps the permission bits. Because of lstat, a link would report its
    // own mode and not that of its target.
    return st.st_mode & 07777;
}

// The shortest edit that changes a file: it adds one raw line that carries no parsed entry. The
// text is stored as given, so the caller supplies the line feed.
Result<void> append_line(const MemoryFile& file, std::string line, const LockWait& wait = {}) {
    return edit_document(
        file,
        [&](MemoryDocument& d) -> Result<void> {
            d.lines.push_back(MemoryLine{line, std::nullopt});
            return ok();
        },
        wait);
}

// Returns a sorted set, because a directory is listed in no fixed order. Dot files and folders are
// included.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// flock(1) holds `lock` in the background until released, then runs `then` while still holding it.
class FlockHolder {
public:
    // When the constructor returns, the lock is really held: the shell creates `held` after flock
    // has given it the lock, and the loop waits for that file. The folder of the lock file must
    // exist already, so tests do one ordinary write first.
    FlockHolder(const TempTree& tree, const std::filesystem::path& lock, const std::string& then = "true")
        : fifo_(tree / "release") {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        const std::filesystem::path held = tree / "held";
        // The script blocks reading the fifo until release() writes to it. The trailing & lets
        // std::system return at once while the shell keeps the lock. The paths sit inside nested
        // quotes and must not contain quote characters themselves.
        const std::string command = "flock '" + lock.string() + "' sh -c 'touch \"" + held.string() +
                                    "\"; read x < \"" + fifo_.string() + "\"; " + then + "' &";
        EXPECT_EQ(std::system(command.c_str()), 0);
        while (!std::filesystem::exists(held)) std::this_thread::yield();
    }
    // A copy would write to the same fifo a second time, and with no reader left that open would
    // block.
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;
    ~FlockHolder() { release(); }
    void release() {
        // A test may release early and the destructor calls this again; the flag keeps the second
        // call from opening a fifo that nobody reads.
        if (released_) return;
        released_ = true;
        // Opening a fifo for writing waits until the shell has opened it for reading, so the
        // release cannot be lost by coming too early.
        std::ofstream(fifo_) << "go\n";
    }

private:
    std::filesystem::path fifo_;
    bool released_ = false;
};

TEST(MemoryStoreLimits, ReviewLimitAndWindowAtTheirEdges) {
    TempTree tree;
    // Exactly at the limit is still accepted; the single extra byte in over.md is refused.
    const std::string mib = bullets_of_size(kReviewLimit);
    tree.file("exact.md", mib);
    tree.file("over.md", mib + "y");
    EXPECT_TRUE(read_limited(tree / "exact.md"));
    auto over = read_limited(tree / "over.md");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "memory file exceeds the 1 MiB review/edit limit; reduce it with an external editor before retrying");

    // The old file is within the limit and the two added bytes bring it to one over. So the size
    // of the result is checked, and that before anything is written.
    tree.file("edit/memory.md", bullets_of_size(kReviewLimit - 1));
    auto grown = append_line(MemoryFile{tree / "edit/memory.md"}, "yy");
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message(), "memory edit would exceed the 1 MiB review/edit limit; reduce the file before retrying");
    EXPECT_EQ(tree.read("edit/memory.md").size(), kReviewLimit - 1) << "the file is left as it was";

    // A file as large as the window is returned whole and does not count as truncated.
    const std::string window = bullets_of_size(kWindowBytes);
    tree.file("window.md", window);
    auto whole = read_window(tree / "window.md", /*from_end=*/true);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->truncated);
    EXPECT_EQ(whole->text, window);

    tree.file("bigger.md", "Z" + window);  // 65,537 bytes: the tail starts after its first line feed
    auto tail = read_window(tree / "bigger.md", /*from_end=*/true);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->truncated);
    // The last 65,536 bytes are exactly `window`, and its first bullet happens to be complete. It
    // is dropped all the same, because a cut can land in the middle of a line.
    EXPECT_EQ(tail->text, window.substr(window.find('\n') + 1));

    tree.file("head.md", std::string(kWindowBytes - 1, 'a') + "\xC3\xA9");  // é split by the window's end
    auto head = read_window(tree / "head.md", /*from_end=*/false);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->truncated);
    // The lone first byte of the split character is dropped, so the text is one byte shorter than
    // the window and stays valid UTF-8.
    EXPECT_EQ(head->text, std::string(kWindowBytes - 1, 'a'));

    auto missing = read_window(tree / "none.md", true);
    // A missing file reads as empty text and is no error, unlike the folder below. The two readers
    // word that refusal differently.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text, "");
    tree.dir("folder.md");
    EXPECT_EQ(read_window(tree / "folder.md", true).error().message(), "not a regular file");
    EXPECT_EQ(read_limited(tree / "folder.md").error().message(), "memory source is not a regular file");
}

TEST(MemoryStoreWriter, FirstWriteCreatesFileLockDirectoryAndItsGitignore) {
    TempTree tree;
    const MemoryFile file = memory_file(tree / ".quorvel");
    // Loading before the first write gives an empty list, so callers need not check whether the
    // file exists.
    auto entries = load_entries(file);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    ASSERT_TRUE(append_line(file, "- first\n"));
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "- first\n");
    // The pattern matches the .gitignore itself too, so git sees nothing of the lock folder.
    EXPECT_EQ(tree.read(".quorvel/.memory-locks/.gitignore"), "*\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(tree / ".quorvel/.memory-locks/memory.md.lock"));
}

TEST(MemoryStoreWriter, AChangeBetweenReadAndRenameIsAConflictAndTheOtherTextSurvives) {
    TempTree tree;
    tree.file(".quorvel/memory.md", "- mine\n");
    const MemoryFile file = memory_file(tree / ".quorvel");
    auto edit = [](MemoryDocument& d) -> Result<void> {
        d.lines.push_back(MemoryLine{"- added\n", std::nullopt});
        return ok();
    };
    // Writes straight to the file without taking the lock, as a text editor would. edit_document
    // runs it after it has read the document and before the rename.
    auto someone_edits = [&] { std::ofstream(tree / ".quorvel/memory.md", std::ios::trunc) << "- theirs\n"; };
    auto result = edit_document(file, edit, {}, someone_edits);
    ASSERT_FALSE(result);
    // A kind of its own lets callers tell a conflict that is worth retrying from a broken file.
    EXPECT_EQ(result.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(result.error().message(), "memory file changed outside the managed writer; retry after reviewing it");
    // The edit gives up instead of renaming over the newer text. Otherwise "- theirs" would be
    // lost without a word.
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "- theirs\n");
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tree / ".quorvel")) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "the temporary file is removed";
}

TEST(MemoryStoreWriter, ARememberWaitsWhileFlockHoldsTheLockFile) {
    using namespace std::chrono_literals;
    TempTree tree;
    const MemoryFile file = memory_file(tree / ".quorvel");
    // This write also creates the lock folder and lock file that flock opens next.
    ASSERT_TRUE(append_line(file, "- before\n"));
    // The holder appends a line while it still holds the lock: the remember must come after it.
    FlockHolder holder(tree, tree / ".quorvel/.memory-locks/memory.md.lock",
                       "echo \"- from flock\" >> \"" + (tree / ".quorvel/memory.md").string() + "\"");
    // Time moves just when the test advances it, so a slow machine cannot use up the 24 hour
    // limit.
    ManualClock clock;
    LockWait wait;
    wait.limit = 24h;
    wait.clock = &clock;
    std::atomic<bool> done{false};
    std::thread remember([&] {
        // The tree itself is the working directory, so the project scope resolves to the very file
        // the holder appends to.
        const MemoryStorePaths paths{config::ProductDirs{tree / "home"}, tree / "home/memory.md"};
        auto r = tools::run_memory_call(paths, R"({"action":"remember","content":"after the lock"})", tree.path(),
                                        std::chrono::system_clock::now(), wait);
        EXPECT_FALSE(r.is_error) << r.output;
        done = true;
    });
    // Once the thread sleeps on the clock it has found the lock taken. That makes the check below
    // meaningful rather than a matter of which thread was faster.
    clock.wait_for_sleepers(1);
    EXPECT_FALSE(done);
    holder.release();
    // The shell gives up the lock at some unknown real moment, so the clock is moved again and
    // again, each step waking the writer for another try. Advancing waits for a sleeper, so no
    // step is spent while the writer is busy.
    while (!done) {
        if (clock.sleepers() > 0) clock.advance(10ms);
        std::this_thread::yield();
    }
    remember.join();
    const std::string text = tree.read(".quorvel/memory.md");
    // The flock line comes before the new entry, so the document was read after the lock was
    // obtained. A read made earlier would have missed that line or ended in a conflict.
    EXPECT_TRUE(text.starts_with("- before\n- from flock\n- after the lock <!-- quorvel-memory:v1 ")) << text;
}

TEST(MemoryStoreWriter, AHeldLockIsWaitedForBoundedAndCancellably) {
    using namespace std::chrono_literals;
    TempTree tree;
    const MemoryFile file = memory_file(tree / ".quorvel");
    ASSERT_TRUE(append_line(file, "- before\n"));
    // Held through both cases and released by the destructor at the end of the test.
    FlockHolder holder(tree, tree / ".quorvel/.memory-locks/memory.md.lock");
    ManualClock clock;

    struct Case {
        const char* label;
        std::chrono::nanoseconds limit;
        bool cancel;
        ErrorKind kind;
    };
    // Each case leaves one way out. In the first the limit of 2 s is passed in steps of 100 ms; in
    // the second the limit is far away, so the cancellation has to end the wait.
    const Case cases[] = {
        {"the time limit passes", 2s, false, ErrorKind::timed_out},
        {"the caller is cancelled", 24h, true, ErrorKind::cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LockWait wait;
        wait.limit = c.limit;
        wait.clock = &clock;
        // Filled by the writer thread and read after the join.
        std::optional<Result<void>> outcome;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            outcome.emplace(append_line(file, "- blocked\n", wait));
            done = true;
        });
        clock.wait_for_sleepers(1);
        // Cancelled while the writer is already asleep, so it is the waiting that gets interrupted
        // and not a call that had yet to begin.
        if (c.cancel) wait.cancel.cancel();
        while (!done) {
            if (clock.sleepers() > 0) clock.advance(100ms);
            std::this_thread::yield();
        }
        writer.join();
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().kind(), c.kind);
        if (c.kind == ErrorKind::timed_out)
            EXPECT_EQ(outcome->error().message(), "timed out waiting for the memory lock " +
                                                      (tree / ".quorvel/.memory-locks/memory.md.lock").string() +
                                                      "; another process holds it, retry when it is done");
    }
    // A writer that never got the lock leaves the file as it was.
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "- before\n");
}

TEST(MemoryStoreWriter, TwoProcessesRememberingFiftyEachLeaveAHundredEntries) {
    TempTree tree;
    const MemoryStorePaths paths{config::ProductDirs{tree / "home"}, tree / "home/memory.md"};
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        // Real processes rather than threads, because a mutex inside one program could not order
        // these writers.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < 50; ++i) {
                const std::string args =
                    R"({"action":"remember","content":"fact )" + std::to_string(p) + "-" + std::to_string(i) + "\"}";
                // Adds 1 for each failed call. The sum is at most 50, so it fits into an exit
                // status.
                failures += tools::run_memory_call(paths, args, tree.path(), std::chrono::system_clock::now()).is_error;
            }
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The first half rules out a child ended by a signal, the second any failed call.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto entries = load_entries(memory_file(tree / ".quorvel"));
    ASSERT_TRUE(entries) << entries.error().to_string();
    // The texts differ from "fact 0-0" to "fact 1-49", so none is skipped as a duplicate. A
    // smaller number would mean that one process had written over the other's entry.
    EXPECT_EQ(entries->size(), 100u);
}

TEST(MemoryStoreForget, CaseInsensitiveAndNothingWrittenWithoutAMatch) {
    TempTree tree;
    // The second match is deprecated, annotated and inside a block quote, so the search covers
    // more than plain active bullets.
    tree.file(".quorvel/memory.md", "# Memory\n- Uses Tabs\n> - old tabs note <!-- quorvel-memory:v1 "
                                    "{\"id\":\"m-2\",\"status\":\"deprecated\",\"pinned\":false} -->\n- other\n");
    const MemoryFile file = memory_file(tree / ".quorvel");
    struct stat before{};
    ::stat((tree / ".quorvel/memory.md").c_str(), &before);
    auto none = forget_matching(file, "spaces");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    struct stat after{};
    ::stat((tree / ".quorvel/memory.md").c_str(), &after);
    // A write by rename would give the file a new inode, and a write in place would move the
    // modification time. Both stay the same, so the file was not touched at all.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    auto removed = forget_matching(file, "TABS");
    ASSERT_TRUE(removed);
    // The removed entries come back in file order as bare text, without bullet, quote mark or
    // annotation, while the heading stays in the file.
    EXPECT_EQ(*removed, (std::vector<std::string>{"Uses Tabs", "old tabs note"}));
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "# Memory\n- other\n");
    // A keyword of spaces is empty after trimming and would match all entries, so it is refused.
    EXPECT_EQ(forget_matching(file, "  ").error().message(), "empty forget keyword");

    auto spaced = forget_matching(file, "  OTHER ");  // typed with spaces around it
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, (std::vector<std::string>{"other"}));
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "# Memory\n");
}

TEST(MemoryStoreWriter, ChangesThatWriteNothingIntoAMissingFileCreateNothing) {
    TempTree tree;
    const MemoryStorePaths paths{config::ProductDirs{tree / "home"}, tree / "home/memory.md"};
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* arguments;
        const char* output;
    };
    // All four cases share one tree, which works because each must leave it as empty as it was.
    const Case cases[] = {
        {R"({"action":"forget","keyword":"tabs"})", "no memory entries matched 'tabs'."},
        {R"({"action":"forget","keyword":"tabs","scope":"local"})", "no memory entries matched 'tabs'."},
        {R"({"action":"deprecate","id":"m-1"})", "memory: update failed: memory ID not found in this scope: m-1"},
        {R"({"action":"pin","id":"m-1","scope":"global"})",
         "memory: update failed: memory ID not found in this scope: m-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(tools::run_memory_call(paths, c.arguments, tree.path(), now).output, c.output);
        // Looks at the root of the tree, so a home folder or a dot folder created along the way
        // would show up too.
        EXPECT_TRUE(names_in(tree.path()).empty()) << "no folders, lock files or .gitignore";
    }
}

TEST(MemoryStoreWriter, TemporaryFilesStayInTheIgnoredLockFolderAndStaleOnesGo) {
    TempTree tree;
    tree.file(".quorvel/memory.md", "- mine\n");
    // The name follows the pattern of the writer's own temporary files, which is how a leftover is
    // recognised.
    tree.file(".quorvel/.memory-locks/memory.md.tmp-left-by-a-crash", "- half written\n");
    std::set<std::string> beside_during_write, locks_during_write;
    // Called between writing the temporary file and renaming it, the one moment when both it and
    // the old document exist.
    auto look = [&] {
        beside_during_write = names_in(tree / ".quorvel");
        locks_during_write = names_in(tree / ".quorvel/.memory-locks");
    };
    auto edit = [](MemoryDocument& d) -> Result<void> {
        d.lines.push_back(MemoryLine{"- added\n", std::nullopt});
        return ok();
    };
    ASSERT_TRUE(edit_document(memory_file(tree / ".quorvel"), edit, {}, look));
    // A crash at that moment would leave nothing that git could commit beside memory.md.
    EXPECT_EQ(beside_during_write, (std::set<std::string>{".memory-locks", "memory.md"}));
    // The .gitignore, the lock file and the current temporary file. The leftover is already gone
    // at this point, so it is cleared before the rename.
    ASSERT_EQ(locks_during_write.size(), 3u);
    EXPECT_FALSE(locks_during_write.contains("memory.md.tmp-left-by-a-crash"));
    // The rename has moved the temporary file away, and the lock file stays for the next writer.
    EXPECT_EQ(names_in(tree / ".quorvel/.memory-locks"), (std::set<std::string>{".gitignore", "memory.md.lock"}));
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "- mine\n- added\n");
}

TEST(MemoryStoreGitignore, AgreesWithGitCheckIgnore) {
    quorvel::testing::ScratchDir dir;
    // A home folder whose own .gitignore ignores everything, holding a repository of its own.
    quorvel::testing::write_text(dir.path() / ".gitignore", "*\n");
    const auto repo = dir.path() / "proj";
    std::filesystem::create_directories(repo);
    quorvel::testing::run_in(repo, "git init -q");
    // One rule of each kind: a wildcard, a folder, a name tied to the root, an exception and a
    // prefix. The two files below add rules deeper down, where they take precedence over these.
    quorvel::testing::write_text(repo / ".gitignore", "*.log\nbuild/\n/top.md\n!keep.log\nsecret*\n");
    quorvel::testing::write_text(repo / "sub/.gitignore", "!again.log\nlocal\n");
    quorvel::testing::write_text(repo / "deep/.gitignore", "*.md\n!notes.md\n");
    // For example, sub/again.log matches *.log but is taken back by the rule in sub, while
    // sub/x.log stays ignored. top.md is ignored at the root, but sub/top.md is not, because the
    // leading slash ties the rule to the root.
    const std::vector<std::string> paths = {
        "a.log", "keep.log", "sub/again.log", "sub/x.log", "build/out.md", "src/build/y", "top.md", "sub/top.md",
        "sub/local/memory.md", "secrets/memory.md", "deep/a.md", "deep/notes.md", "plain.txt", "build",
        ".quorvel/local/memory.md", ".quorvel/memory.md",
    };
    for (const std::string& rel : paths) {
        SCOPED_TRACE(rel);
        // Keeps the machine's own git settings out of the answer: no home, no system configuration
        // and no global excludes file. With --no-index the rules alone decide, whether or not a
        // path is tracked.
        const std::string command = "cd '" + repo.string() + "' && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 " +
                                    "git -c core.excludesFile=/dev/null check-ignore -q --no-index '" + rel + "'";
        const bool git_says = std::system(command.c_str()) == 0;
        EXPECT_EQ(is_gitignored(repo / rel), git_says);
    }
    // The outer folder has a rule that ignores everything, but it belongs to no repository, so the
    // rule does not count.
    EXPECT_FALSE(is_gitignored(dir.path() / "outside/memory.md")) << "outside any repository nothing is ignored";
}

TEST(MemoryStoreGitignore, TheLocalScopeGetsOneOnlyWhenNothingIgnoresIt) {
    // No repository and no rule anywhere, so the writer adds a .gitignore of its own next to the
    // local file.
    TempTree plain;
    ASSERT_TRUE(append_line(local_memory_file(plain / ".quorvel"), "- x\n"));
    EXPECT_EQ(plain.read(".quorvel/local/.gitignore"), "*\n");

    TempTree kept;
    // This file even takes memory.md out of the ignored names. It is left alone, because an
    // existing .gitignore is never rewritten here.
    kept.file(".quorvel/local/.gitignore", "# mine\n!memory.md\n");
    ASSERT_TRUE(append_line(local_memory_file(kept / ".quorvel"), "- x\n"));
    EXPECT_EQ(kept.read(".quorvel/local/.gitignore"), "# mine\n!memory.md\n");

    TempTree above;
    // An empty .git folder is enough to mark the root of the repository, so the rule file beside
    // it counts and no second one is needed.
    above.dir(".git");
    above.file(".gitignore", ".quorvel/local/\n");
    ASSERT_TRUE(append_line(local_memory_file(above / ".quorvel"), "- x\n"));
    EXPECT_FALSE(std::filesystem::exists(above / ".quorvel/local/.gitignore"));

    TempTree home;  // a rule file above the repository is not the repository's
    home.file(".gitignore", "*\n");
    home.dir("proj/.git");
    ASSERT_TRUE(append_line(local_memory_file(home / "proj/.quorvel"), "- x\n"));
    EXPECT_EQ(home.read("proj/.quorvel/local/.gitignore"), "*\n");
}

TEST(MemoryStoreLinks, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
    struct Case {
        const char* label;
        // Builds the tree with its link and returns the scope's file, so the loop treats a link at
        // any of the three levels alike.
        std::function<MemoryFile(TempTree&)> plant;
        const char* target;  // relative to the tree, checked unchanged
    };
    const std::vector<Case> cases = {
        {"dot directory is a link",
         [](TempTree& t) {
             t.file("elsewhere/memory.md", "- victim\n");
             t.link("repo/.quorvel", t / "elsewhere");
             return memory_file(t / "repo/.quorvel");
         },
         "elsewhere/memory.md"},
        {"local directory is a link",
         [](TempTree& t) {
             t.file("elsewhere/memory.md", "- victim\n");
             t.link("repo/.quorvel/local", t / "elsewhere");
             return local_memory_file(t / "repo/.quorvel");
         },
         "elsewhere/memory.md"},
        {"memory file is a link",
         [](TempTree& t) {
             t.file("elsewhere/victim", "- victim\n");
             t.link("repo/.quorvel/memory.md", t / "elsewhere/victim");
             return memory_file(t / "repo/.quorvel");
         },
         "elsewhere/victim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempTree tree;
        const MemoryFile file = c.plant(tree);
        // Writing and reading are refused with the same text, whichever part of the path is the
        // link. A write that followed it would change the victim, which is compared at the end.
        auto written = append_line(file, "- planted\n");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "memory source is not a regular file");
        EXPECT_EQ(load_entries(file).error().message(), "memory source is not a regular file");
        EXPECT_EQ(tree.read(c.target), "- victim\n");
    }
}

TEST(MemoryStoreModes, NewProjectFilesFollowTheUmask) {
    TempTree tree;
    // The expected modes depend on the umask, so it is set here instead of taken from the
    // environment. It holds for the whole process and has to be put back.
    const mode_t before = ::umask(022);
    // Kept as plain values and checked after the umask is restored. An ASSERT at this point would
    // return early and leave the changed umask to later tests.
    const bool project = static_cast<bool>(append_line(memory_file(tree / "p/.quorvel"), "- p\n"));
    const bool local = static_cast<bool>(append_line(local_memory_file(tree / "p/.quorvel"), "- l\n"));
    ::umask(before);
    ASSERT_TRUE(project && local);
    // Folders start from 0777 and files from 0666; taking away 022 gives 0755 and 0644.
    const std::pair<const char*, mode_t> expected[] = {
        {"p/.quorvel", 0755},
        {"p/.quorvel/memory.md", 0644},
        {"p/.quorvel/.memory-locks", 0755},
        {"p/.quorvel/.memory-locks/.gitignore", 0644},
        {"p/.quorvel/.memory-locks/memory.md.lock", 0644},
        {"p/.quorvel/local", 0755},
        {"p/.quorvel/local/.gitignore", 0644},
        {"p/.quorvel/local/memory.md", 0644},
    };
    for (const auto& [rel, mode] : expected) EXPECT_EQ(mode_of(tree / rel), mode) << rel;
}

TEST(MemoryStoreModes, GlobalMemoryIsPrivateAndAnEditKeepsAFilesMode) {
    TempTree tree;
    const MemoryFile global = global_memory_file(tree / "home/.quorvel/memory.md");
    ASSERT_TRUE(append_line(global, "- g\n"));
    // The umask is not set in this test: the global folder and files are closed to other users by
    // the store itself, the lock folder and lock file included.
    EXPECT_EQ(mode_of(tree / "home/.quorvel"), 0700u);
    EXPECT_EQ(mode_of(tree / "home/.quorvel/memory.md"), 0600u);
    EXPECT_EQ(mode_of(tree / "home/.quorvel/.memory-locks"), 0700u);
    EXPECT_EQ(mode_of(tree / "home/.quorvel/.memory-locks/memory.md.lock"), 0600u);

    tree.file("p/.quorvel/memory.md", "- p\n");
    ::chmod((tree / "p/.quorvel/memory.md").c_str(), 0640);
    // A write replaces the file by a new one through the rename, so the old mode has to be carried
    // over or 0640 would be lost.
    ASSERT_TRUE(append_line(memory_file(tree / "p/.quorvel"), "- q\n"));
    EXPECT_EQ(mode_of(tree / "p/.quorvel/memory.md"), 0640u);
}

}  // namespace
}  // namespace quorvel::capabilities::memory
