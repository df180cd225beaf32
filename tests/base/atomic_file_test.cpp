// Tests for atomic file writes, including a writer killed half-way.
#include "base/atomic_file.hpp"

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"

namespace quorvel {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_plain;

// Counts direct children only, hidden names included, so a dot-named temporary file left behind
// raises the number. Files inside subfolders do not count.
std::size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // ASSERT_EQ needs a void function, so a failed stat is only recorded here; the zeroed struct
    // then makes the result 0. The mask drops the file type and keeps the permission, setuid,
    // setgid and sticky bits.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFile, CreatesAndReplacesWithoutLeftovers) {
    TempDir dir;
    const auto target = dir / "state.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    // The contents grow from 5 bytes to 100,000 and then shrink to none, so bytes surviving from
    // an earlier version would show.
    ASSERT_TRUE(write_file_atomic(target, std::string(100'000, 'x')));
    EXPECT_EQ(read_file(target), std::string(100'000, 'x'));
    ASSERT_TRUE(write_file_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, PrivateFilesAndFolders) {
    TempDir dir;
    const auto target = dir / "a" / "b" / "auth.json";
    // Both "a" and "b" are missing here, and each folder made on the way must be as private as the
    // file.
    ASSERT_TRUE(write_file_atomic(target, "secret", {.private_file = true, .create_parents = true}));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    // Without the flag no exec bits and no group or other write beyond the umask.
    const auto plain = dir / "plain.txt";
    ASSERT_TRUE(write_file_atomic(plain, "x"));
    EXPECT_EQ(mode_of(plain) & 0111u, 0u);
}

TEST(AtomicFile, FailuresLeaveTheTargetAlone) {
    TempDir dir;
    // Parents are created only on request; without create_parents a missing folder is reported as
    // not_found.
    auto missing = write_file_atomic(dir / "no" / "such" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

    // Renaming over a folder fails; the temporary file is cleaned up.
    std::filesystem::create_directory(dir / "taken");
    std::filesystem::create_directory(dir / "taken" / "inner");
    EXPECT_FALSE(write_file_atomic(dir / "taken", "x"));
    // Only "taken" counts, as "inner" lies one level further down.
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // An uncommitted file is dropped.
    const auto target = dir / "kept";
    write_plain(target, "old");
    {
        // The inner scope destroys the handle without a commit, which has to discard the written
        // text and leave "old" in place.
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("new contents"));
    }
    EXPECT_EQ(read_file(target), "old");
    // The two entries are "taken" and "kept"; a third would be the dropped temporary file.
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(AtomicFile, AnExistingFileKeepsItsModeAndIsNeverWidened) {
    struct Case {
        const char* name;
        mode_t existing;
        bool private_file;
        // With the private flag the result is the existing mode limited to 0600: 0664 becomes
        // 0600, and 0400 stays 0400 because owner write is not added. Without the flag the
        // existing mode is kept.
        mode_t expected;
    } cases[] = {
        {"a private file rewritten plainly stays private", 0600, false, 0600},
        {"a shared file keeps its bits", 0640, false, 0640},
        {"an executable stays executable", 0755, false, 0755},
        {"the private flag narrows a wide file", 0664, true, 0600},
        {"the private flag never widens a narrower one", 0400, true, 0400},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto target = dir / "file";
        write_plain(target, "old");
        // An explicit chmod gives the exact mode, whereas the mode a file gets at creation is
        // filtered by the umask.
        ASSERT_EQ(::chmod(target.c_str(), c.existing), 0);
        ASSERT_TRUE(write_file_atomic(target, "new", {.private_file = c.private_file})) << c.name;
        EXPECT_EQ(read_file(target), "new") << c.name;
        EXPECT_EQ(mode_of(target), c.expected) << c.name;
    }
}

TEST(AtomicFile, WritesThroughSymbolicLinks) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    const auto real = dir / "real" / "config.toml";
    write_plain(real, "old");
    // A distinctive mode on the real file shows later that the permissions came from the file
    // behind the links.
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    // A chain of two links, the first relative: both stay links and the file behind them changes.
    std::filesystem::create_symlink("real/config.toml", dir / "hop");
    // Resolution goes from config.toml to hop and on to real/config.toml. The relative step counts
    // from the folder holding hop, not from the working directory.
    std::filesystem::create_symlink(dir / "hop", dir / "config.toml");
    ASSERT_TRUE(write_file_atomic(dir / "config.toml", "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.toml"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "hop"));
    EXPECT_EQ(read_file(real), "new");
    EXPECT_EQ(mode_of(real), 0600u);
    // The count is taken in the real file's folder, to show that no temporary file stays there.
    EXPECT_EQ(entries_in(dir / "real"), 1u);

    // A dangling link gets its file created where it points.
    std::filesystem::create_symlink("real/fresh", dir / "fresh-link");
    ASSERT_TRUE(write_file_atomic(dir / "fresh-link", "made"));
    EXPECT_EQ(read_file(dir / "real" / "fresh"), "made");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "fresh-link"));

    // A loop of links is refused, and nothing is left behind.
    std::filesystem::create_symlink("loop-b", dir / "loop-a");
    std::filesystem::create_symlink("loop-a", dir / "loop-b");
    // Counted after both links exist, so that any extra entry can only come from the refused
    // write.
    const std::size_t before = entries_in(dir.path());
    EXPECT_FALSE(write_file_atomic(dir / "loop-a", "x"));
    EXPECT_EQ(entries_in(dir.path()), before);
}

// A writer that refused links asks for a link planted since to be replaced, never written through.
TEST(AtomicFile, ReplacingALinkLeavesItsTargetAlone) {
    TempDir dir;
    write_plain(dir / "outside", "keep");
    std::filesystem::create_symlink(dir / "outside", dir / "settings.json");
    AtomicWriteOptions options;
    // With this option the link itself gives way to a regular file, the opposite of the default
    // behaviour of following it.
    options.replace_link = true;
    ASSERT_TRUE(write_file_atomic(dir / "settings.json", "new", options));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "settings.json"));
    EXPECT_EQ(read_file(dir / "settings.json"), "new");
    EXPECT_EQ(read_file(dir / "outside"), "keep");
}

TEST(AtomicFile, AFailedWriteRemovesItsTemporaryFile) {
    TempDir dir;
    const auto target = dir / "big";
    write_plain(target, "old");
    // In a child: a file-size limit makes the write itself fail half-way.
    const pid_t child = (std::fflush(nullptr), ::fork());
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ kills the process. Ignored, it lets the oversized write
        // return an error that the code can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        // The child reports through exit codes, since assertions failing there would not reach the
        // parent's test result. Each code from 2 to 5 names one step that went wrong, and 0 means
        // success.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        auto file = AtomicFile::create(target);
        if (!file) ::_exit(3);
        // A success here is the failure: 100,000 bytes cannot fit under the 4096-byte limit.
        if (file->write(std::string(100'000, 'x'))) ::_exit(4);
        // Gone already, before the handle is dropped.
        ::_exit(std::filesystem::exists(file->temp_path()) ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, WriterKilledMidWriteLeavesOldFileIntact) {
    TempDir dir;
    const auto target = dir / "session.events";
    const std::string old_contents = "the old contents\n";
    write_plain(target, old_contents);

    // The child uses this pipe to tell the parent that enough data has been written, so the kill
    // does not depend on timing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = (std::fflush(nullptr), ::fork());
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto file = AtomicFile::create(target);
        if (!file) ::_exit(2);
        const std::string chunk(64 * 1024, 'n');
        // With at least a millisecond of sleep per round the loop lasts 100 seconds or more, so
        // the child is still writing when the signal arrives.
        for (int i = 0; i < 100'000; ++i) {
            if (!file->write(chunk)) ::_exit(3);
            // Sent after the fourth chunk, when 4 * 64 KiB = 262,144 bytes have been written. The
            // negation only quiets the warning about an unused result.
            if (i == 3) (void)!::write(ready[1], "r", 1);
            ::usleep(1000);
        }
        ::_exit(4);  // never committed in time; the parent kills us first
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child is ready. The parent has closed its own write end, so a child that
    // dies early gives end of file and a failed assertion, not a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // SIGKILL cannot be caught, so no destructor in the child gets to remove the temporary file.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Rules out a child that left by itself with one of its exit codes.
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(read_file(target), old_contents);
    // The half-written temporary file is still there, hidden beside the target ...
    bool found_partial = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path() == target) continue;
        found_partial = true;
        EXPECT_EQ(entry.path().filename().string().front(), '.');
        // The four chunks sent before the ready byte must already be in the file, so write may not
        // hold them back in process memory.
        EXPECT_GE(entry.file_size(), 4u * 64 * 1024);
    }
    EXPECT_TRUE(found_partial);
    // ... and it does not get in the way of the next write.
    ASSERT_TRUE(write_file_atomic(target, "the new contents\n"));
    EXPECT_EQ(read_file(target), "the new contents\n");
}

TEST(AtomicFile, ConcurrentWritersLeaveOneWholeVersion) {
    TempDir dir;
    const auto target = dir / "shared";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The writer number is copied because the loop variable changes while the threads run. The
        // captured references stay valid, since every thread is joined before the test ends.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(write_file_atomic(target, std::string(10'000, static_cast<char>('a' + t))));
            }
        });
    }
    for (auto& w : writers) w.join();
    const std::string contents = read_file(target);
    ASSERT_EQ(contents.size(), 10'000u);
    // Any writer may come last, so the first letter picks the expected version; one byte from
    // another writer would break the match.
    EXPECT_EQ(contents, std::string(10'000, contents.front()));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace quorvel
