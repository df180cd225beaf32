// Tests for atomic file writes, including a writer killed half-way.
#include "base/atomic_file.hpp"

#include <csignal>
#include <cstdio>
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

std::size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFile, CreatesAndReplacesWithoutLeftovers) {
    TempDir dir;
    const auto target = dir / "state.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_TRUE(write_file_atomic(target, std::string(100'000, 'x')));
    EXPECT_EQ(read_file(target), std::string(100'000, 'x'));
    ASSERT_TRUE(write_file_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, PrivateFilesAndFolders) {
    TempDir dir;
    const auto target = dir / "a" / "b" / "auth.json";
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
    auto missing = write_file_atomic(dir / "no" / "such" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

    // Renaming over a folder fails; the temporary file is cleaned up.
    std::filesystem::create_directory(dir / "taken");
    std::filesystem::create_directory(dir / "taken" / "inner");
    EXPECT_FALSE(write_file_atomic(dir / "taken", "x"));
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // An uncommitted file is dropped.
    const auto target = dir / "kept";
    write_plain(target, "old");
    {
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("new contents"));
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(AtomicFile, WriterKilledMidWriteLeavesOldFileIntact) {
    TempDir dir;
    const auto target = dir / "session.events";
    const std::string old_contents = "the old contents\n";
    write_plain(target, old_contents);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = (std::fflush(nullptr), ::fork());
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto file = AtomicFile::create(target);
        if (!file) ::_exit(2);
        const std::string chunk(64 * 1024, 'n');
        for (int i = 0; i < 100'000; ++i) {
            if (!file->write(chunk)) ::_exit(3);
            if (i == 3) (void)!::write(ready[1], "r", 1);
            ::usleep(1000);
        }
        ::_exit(4);  // never committed in time; the parent kills us first
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(read_file(target), old_contents);
    // The half-written temporary file is still there, hidden beside the target ...
    bool found_partial = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path() == target) continue;
        found_partial = true;
        EXPECT_EQ(entry.path().filename().string().front(), '.');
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
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(write_file_atomic(target, std::string(10'000, static_cast<char>('a' + t))));
            }
        });
    }
    for (auto& w : writers) w.join();
    const std::string contents = read_file(target);
    ASSERT_EQ(contents.size(), 10'000u);
    EXPECT_EQ(contents, std::string(10'000, contents.front()));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace quorvel
