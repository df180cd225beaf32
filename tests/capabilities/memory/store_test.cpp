// The memory store: size limits, windows, the locked writer under contention and conflicts,
// the gitignore guard of the local scope, and links planted in a scope's place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/git_repo.hpp"
#include "capabilities/memory/store.hpp"
#include "capabilities/tools/memory_tool.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::memory {
namespace {

using quorvel::testing::TempTree;

std::string bullets_of_size(std::size_t bytes) {
    std::string text;
    while (text.size() + 10 <= bytes) text += "- abcdefg\n";
    text += std::string(bytes - text.size(), 'x');
    return text;
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

Result<void> append_line(const MemoryFile& file, std::string line) {
    return edit_document(file, [&](MemoryDocument& d) -> Result<void> {
        d.lines.push_back(MemoryLine{std::move(line), std::nullopt});
        return ok();
    });
}

TEST(MemoryStoreLimits, ReviewLimitAndWindowAtTheirEdges) {
    TempTree tree;
    const std::string mib = bullets_of_size(kReviewLimit);
    tree.file("exact.md", mib);
    tree.file("over.md", mib + "y");
    EXPECT_TRUE(read_limited(tree / "exact.md"));
    auto over = read_limited(tree / "over.md");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "memory file exceeds the 1 MiB review/edit limit; reduce it with an external editor before retrying");

    tree.file("edit/memory.md", bullets_of_size(kReviewLimit - 1));
    auto grown = append_line(MemoryFile{tree / "edit/memory.md"}, "yy");
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message(), "memory edit would exceed the 1 MiB review/edit limit; reduce the file before retrying");
    EXPECT_EQ(tree.read("edit/memory.md").size(), kReviewLimit - 1) << "the file is left as it was";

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
    EXPECT_EQ(tail->text, window.substr(window.find('\n') + 1));

    tree.file("head.md", std::string(kWindowBytes - 1, 'a') + "\xC3\xA9");  // é split by the window's end
    auto head = read_window(tree / "head.md", /*from_end=*/false);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->truncated);
    EXPECT_EQ(head->text, std::string(kWindowBytes - 1, 'a'));

    auto missing = read_window(tree / "none.md", true);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text, "");
    tree.dir("folder.md");
    EXPECT_EQ(read_window(tree / "folder.md", true).error().message(), "not a regular file");
    EXPECT_EQ(read_limited(tree / "folder.md").error().message(), "memory source is not a regular file");
}

TEST(MemoryStoreWriter, FirstWriteCreatesFileLockDirectoryAndItsGitignore) {
    TempTree tree;
    const MemoryFile file = memory_file(tree / ".quorvel");
    auto entries = load_entries(file);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    ASSERT_TRUE(append_line(file, "- first\n"));
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "- first\n");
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
    auto someone_edits = [&] { std::ofstream(tree / ".quorvel/memory.md", std::ios::trunc) << "- theirs\n"; };
    auto result = edit_document(file, edit, someone_edits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(result.error().message(), "memory file changed outside the managed writer; retry after reviewing it");
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "- theirs\n");
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tree / ".quorvel")) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "the temporary file is removed";
}

TEST(MemoryStoreWriter, ARememberWaitsWhileFlockHoldsTheLockFile) {
    TempTree tree;
    const MemoryFile file = memory_file(tree / ".quorvel");
    ASSERT_TRUE(append_line(file, "- before\n"));
    const std::filesystem::path lock = tree / ".quorvel/.memory-locks/memory.md.lock";
    const std::filesystem::path fifo = tree / "release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // flock(1) holds the lock, appends a line while holding it, and lets go when told to.
    const std::string holder = "flock '" + lock.string() + "' sh -c 'touch \"" + (tree / "held").string() +
                               "\"; read x < \"" + fifo.string() + "\"; echo \"- from flock\" >> \"" +
                               (tree / ".quorvel/memory.md").string() + "\"' &";
    ASSERT_EQ(std::system(holder.c_str()), 0);
    while (!std::filesystem::exists(tree / "held")) std::this_thread::yield();

    struct stat st{};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    std::atomic<bool> done{false};
    std::thread remember([&] {
        const MemoryStorePaths paths{config::ProductDirs{tree / "home"}, tree / "home/memory.md"};
        auto r = tools::run_memory_call(paths, R"({"action":"remember","content":"after the lock"})", tree.path(),
                                        std::chrono::system_clock::now());
        EXPECT_FALSE(r.is_error) << r.output;
        done = true;
    });
    // The writer shows up as a blocked waiter on the lock file's inode.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (bool waiting = false; !waiting;) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) waiting = waiting || (line.find("->") != std::string::npos &&
                                                                                 line.find(inode) != std::string::npos);
    }
    EXPECT_FALSE(done);
    std::ofstream(fifo) << "go\n";
    remember.join();
    const std::string text = tree.read(".quorvel/memory.md");
    EXPECT_TRUE(text.starts_with("- before\n- from flock\n- after the lock <!-- quorvel-memory:v1 ")) << text;
}

TEST(MemoryStoreWriter, TwoProcessesRememberingFiftyEachLeaveAHundredEntries) {
    TempTree tree;
    const MemoryStorePaths paths{config::ProductDirs{tree / "home"}, tree / "home/memory.md"};
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < 50; ++i) {
                const std::string args =
                    R"({"action":"remember","content":"fact )" + std::to_string(p) + "-" + std::to_string(i) + "\"}";
                failures += tools::run_memory_call(paths, args, tree.path(), std::chrono::system_clock::now()).is_error;
            }
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto entries = load_entries(memory_file(tree / ".quorvel"));
    ASSERT_TRUE(entries) << entries.error().to_string();
    EXPECT_EQ(entries->size(), 100u);
}

TEST(MemoryStoreForget, CaseInsensitiveAndNothingWrittenWithoutAMatch) {
    TempTree tree;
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
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    auto removed = forget_matching(file, "TABS");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, (std::vector<std::string>{"Uses Tabs", "old tabs note"}));
    EXPECT_EQ(tree.read(".quorvel/memory.md"), "# Memory\n- other\n");
    EXPECT_EQ(forget_matching(file, "  ").error().message(), "empty forget keyword");
}

TEST(MemoryStoreGitignore, AgreesWithGitCheckIgnore) {
    quorvel::testing::ScratchDir dir;
    const auto repo = dir.path();
    quorvel::testing::run_in(repo, "git init -q");
    quorvel::testing::write_text(repo / ".gitignore", "*.log\nbuild/\n/top.md\n!keep.log\nsecret*\n");
    quorvel::testing::write_text(repo / "sub/.gitignore", "!again.log\nlocal\n");
    quorvel::testing::write_text(repo / "deep/.gitignore", "*.md\n!notes.md\n");
    const std::vector<std::string> paths = {
        "a.log", "keep.log", "sub/again.log", "sub/x.log", "build/out.md", "src/build/y", "top.md", "sub/top.md",
        "sub/local/memory.md", "secrets/memory.md", "deep/a.md", "deep/notes.md", "plain.txt", "build",
    };
    for (const std::string& rel : paths) {
        SCOPED_TRACE(rel);
        const std::string command = "cd '" + repo.string() + "' && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 " +
                                    "git -c core.excludesFile=/dev/null check-ignore -q --no-index '" + rel + "'";
        const bool git_says = std::system(command.c_str()) == 0;
        EXPECT_EQ(is_gitignored(repo / rel), git_says);
    }
}

TEST(MemoryStoreGitignore, TheLocalScopeGetsOneOnlyWhenNothingIgnoresIt) {
    TempTree plain;
    ASSERT_TRUE(append_line(local_memory_file(plain / ".quorvel"), "- x\n"));
    EXPECT_EQ(plain.read(".quorvel/local/.gitignore"), "*\n");

    TempTree kept;
    kept.file(".quorvel/local/.gitignore", "# mine\n!memory.md\n");
    ASSERT_TRUE(append_line(local_memory_file(kept / ".quorvel"), "- x\n"));
    EXPECT_EQ(kept.read(".quorvel/local/.gitignore"), "# mine\n!memory.md\n");

    TempTree above;
    above.file(".gitignore", ".quorvel/local/\n");
    ASSERT_TRUE(append_line(local_memory_file(above / ".quorvel"), "- x\n"));
    EXPECT_FALSE(std::filesystem::exists(above / ".quorvel/local/.gitignore"));
}

TEST(MemoryStoreLinks, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
    struct Case {
        const char* label;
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
        auto written = append_line(file, "- planted\n");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "memory source is not a regular file");
        EXPECT_EQ(load_entries(file).error().message(), "memory source is not a regular file");
        EXPECT_EQ(tree.read(c.target), "- victim\n");
    }
}

TEST(MemoryStoreModes, GlobalMemoryIsPrivateAndAnEditKeepsAFilesMode) {
    TempTree tree;
    const MemoryFile global = global_memory_file(tree / "home/.quorvel/memory.md");
    ASSERT_TRUE(append_line(global, "- g\n"));
    EXPECT_EQ(mode_of(tree / "home/.quorvel"), 0700u);
    EXPECT_EQ(mode_of(tree / "home/.quorvel/memory.md"), 0600u);
    EXPECT_EQ(mode_of(tree / "home/.quorvel/.memory-locks"), 0700u);
    EXPECT_EQ(mode_of(tree / "home/.quorvel/.memory-locks/memory.md.lock"), 0600u);

    tree.file("p/.quorvel/memory.md", "- p\n");
    ::chmod((tree / "p/.quorvel/memory.md").c_str(), 0640);
    ASSERT_TRUE(append_line(memory_file(tree / "p/.quorvel"), "- q\n"));
    EXPECT_EQ(mode_of(tree / "p/.quorvel/memory.md"), 0640u);
}

}  // namespace
}  // namespace quorvel::capabilities::memory
