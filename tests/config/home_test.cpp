// The home directory, lock paths, atomic configuration writes and the lock across processes.
#include "config/home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every test works in a fresh folder of its own that is removed afterwards, so names() can be
// compared with the exact list of files a test should leave.
class ConfigHomeDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvel-home-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Subfolders are listed but not entered.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

// QUORVEL_HOME wins and is taken literally, with its blanks and without being made absolute. An
// empty value counts as unset; then ".quorvel" is added to the profile folder, or to "." when
// there is no profile.
TEST(HomeDir, Rules) {
    struct Case { const char* what; EnvSnapshot::Map env; std::optional<fs::path> profile; fs::path expected; };
    const Case cases[] = {
        {"QUORVEL_HOME used unchanged", {{"QUORVEL_HOME", " /x/y "}}, fs::path("/h"), " /x/y "},
        {"relative QUORVEL_HOME kept", {{"QUORVEL_HOME", "rel/home"}}, fs::path("/h"), "rel/home"},
        {"empty QUORVEL_HOME is unset", {{"QUORVEL_HOME", ""}}, fs::path("/h"), "/h/.quorvel"},
        {"no profile folder", {}, std::nullopt, "./.quorvel"},
    };
    for (const auto& c : cases) {
        // The variables come from a map, so the result does not depend on the environment the
        // tests run in.
        EXPECT_EQ(home_dir_from(EnvSnapshot::from_map(c.env), c.profile), c.expected) << c.what;
    }
    EXPECT_EQ(profile_dir(EnvSnapshot::from_map({{"HOME", "/home/u"}})), fs::path("/home/u"));
    // No environment is passed in here, so only the last part of the path is compared; the folder
    // can differ between machines.
    EXPECT_EQ(config_path().filename(), "config.toml");
}

// The lock path is the file's path plus ".lock". A path that ends in ".." or a slash names no
// file, so "config.toml" is filled in first: "/a/b/" gives "/a/b/config.toml.lock".
TEST(LockPath, BesideTheFile) {
    EXPECT_EQ(lock_path("/a/b/config.toml"), fs::path("/a/b/config.toml.lock"));
    EXPECT_EQ(lock_path("config.toml"), fs::path("config.toml.lock"));
    EXPECT_EQ(lock_path("/a/b/.."), fs::path("/a/b/../config.toml.lock"));
    EXPECT_EQ(lock_path("/a/b/"), fs::path("/a/b/config.toml.lock"));
    EXPECT_EQ(ConfigFile("/x/other.toml").lock_path, fs::path("/x/other.toml.lock"));
}

// Fixed SHA-256 vectors in lower-case hex pin the format. Digests are compared as strings
// elsewhere, so a change of case or length would break those comparisons.
TEST(TextDigest, Sha256Hex) {
    EXPECT_EQ(text_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(text_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(text_digest("abd"), text_digest("abc"));
}

TEST_F(ConfigHomeDir, AtomicWriteReplacesAndLeavesNoTemporary) {
    fs::path target = dir_ / "config.toml";
    ASSERT_TRUE(write_file_atomically(target, "one"));
    // The second write meets an existing file, which exercises the replacement and not just the
    // creation.
    ASSERT_TRUE(write_file_atomically(target, "two"));
    EXPECT_EQ(slurp(target), "two");
    // The temporary is made in the target's own folder, so one left behind would appear in this
    // list.
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
    // A newly written configuration is readable and writable by its owner only, mode 0600.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The failure comes at the last step, when the temporary already exists. The folder listing
// therefore proves that it is removed again, and the surviving "inside" folder proves that the
// target was left whole.
TEST_F(ConfigHomeDir, FailedRenameKeepsTheTargetAndCleansUp) {
    fs::path target = dir_ / "config.toml";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
    auto r = write_file_atomically(target, "text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to atomically replace config: " + target.string());
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
}

// A bare name has an empty parent path, which has to be treated as the current folder when the
// place for the temporary is chosen.
TEST_F(ConfigHomeDir, BareFileNameWritesInTheCurrentFolder) {
    fs::path old = fs::current_path();
    fs::current_path(dir_);
    auto r = write_file_atomically("bare.toml", "x");
    // The working folder is restored before the first fatal check: an ASSERT returns from the test
    // at once and would leave the whole process inside a folder that TearDown deletes.
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(slurp(dir_ / "bare.toml"), "x");
    EXPECT_EQ(names(), std::vector<std::string>{"bare.toml"});
}

// The atomic write does not create folders; ensure_parent_dir does that. The message names the
// folder and not the target, because the temporary could not be made there.
TEST_F(ConfigHomeDir, MissingFolderIsReported) {
    auto r = write_file_atomically(dir_ / "no" / "config.toml", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to create temporary config in " + (dir_ / "no").string());
}

TEST_F(ConfigHomeDir, EnsureParentDir) {
    // There is no parent to create for a bare name, and that counts as success.
    EXPECT_TRUE(ensure_parent_dir("bare.toml"));
    ASSERT_TRUE(ensure_parent_dir(dir_ / "a" / "b" / "config.toml"));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
    // A regular file in the middle of the path makes the folder impossible to create. The unnamed
    // stream is closed at the end of this statement, so the file exists before the next call.
    std::ofstream(dir_ / "file") << "x";
    auto r = ensure_parent_dir(dir_ / "file" / "sub" / "config.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to create config directory: " + (dir_ / "file" / "sub").string());
}

// The text is parsed before the disk is touched. A bad text therefore leaves an existing file as
// it was and does not even create the missing folder "new".
TEST_F(ConfigHomeDir, SaveParsesFirstAndWritesNothingOnFailure) {
    fs::path target = dir_ / "config.toml";
    std::ofstream(target) << "# original\n";
    EXPECT_FALSE(save_config_text(target, "this is = = not toml"));
    EXPECT_EQ(slurp(target), "# original\n");
    EXPECT_FALSE(save_config_text(dir_ / "new" / "config.toml", "= broken"));
    EXPECT_FALSE(fs::exists(dir_ / "new"));

    // A good text creates the folder and returns both the parsed configuration and the digest of
    // exactly the text written, so the caller has no need to read the file back.
    auto saved = save_config_text(dir_ / "made" / "config.toml", "default_provider = \"x\"\n");
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->config.default_provider, "x");
    EXPECT_EQ(saved->digest, text_digest("default_provider = \"x\"\n"));
    EXPECT_EQ(slurp(dir_ / "made" / "config.toml"), "default_provider = \"x\"\n");
}

TEST_F(ConfigHomeDir, SavesGoThroughALinkAndMakeAPrivateHome) {
    // config.toml kept in a dotfiles repository: the link stays and the real file changes.
    fs::create_directories(dir_ / "dotfiles");
    std::ofstream(dir_ / "dotfiles" / "config.toml") << "default_provider = \"old\"\n";
    fs::permissions(dir_ / "dotfiles" / "config.toml", fs::perms::owner_read | fs::perms::owner_write |
                                                           fs::perms::group_read);
    fs::create_directories(dir_ / "home");
    // A relative link target is resolved from the folder that holds the link, here "home", and not
    // from the working folder. Renaming a temporary over the link itself would replace the link,
    // so the save has to follow it first.
    fs::create_symlink("../dotfiles/config.toml", dir_ / "home" / "config.toml");
    auto saved = save_config_text(dir_ / "home" / "config.toml", "default_provider = \"new\"\n");
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_TRUE(fs::is_symlink(dir_ / "home" / "config.toml"));
    EXPECT_EQ(slurp(dir_ / "dotfiles" / "config.toml"), "default_provider = \"new\"\n");
    // A replaced file keeps its earlier mode, here 0640; the owner-only mode is for files that did
    // not exist before.
    EXPECT_EQ(fs::status(dir_ / "dotfiles" / "config.toml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A home made by the first save is the owner's alone, whatever the umask.
    const mode_t old_mask = ::umask(022);
    // Under umask 022 a plain mkdir would give 0755, so 0700 has to be asked for explicitly. The
    // old mask is put back before the fatal check, since it belongs to the whole process.
    auto first = save_config_text(dir_ / "fresh" / ".quorvel" / "config.toml", "");
    ::umask(old_mask);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(fs::status(dir_ / "fresh" / ".quorvel").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir_ / "fresh" / ".quorvel" / "config.toml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// No such file exists in this test; the path in the message is the one the text was meant for.
TEST_F(ConfigHomeDir, ASaveThatDoesNotParseNamesTheFile) {
    auto r = save_config_text(dir_ / "config.toml", "x = = 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to parse config: " + (dir_ / "config.toml").string());
}

// Taking the lock creates both the folder and the lock file, and the lock file outlives the
// unlock. Deleting it would let one process wait on the old file while another locks a new one of
// the same name.
TEST_F(ConfigHomeDir, LockCreatesTheFolderAndKeepsTheLockFile) {
    ConfigFile file(dir_ / "home" / "config.toml");
    auto lock = file.lock();
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_TRUE(fs::exists(dir_ / "home" / "config.toml.lock"));
    EXPECT_TRUE(lock->unlock());
    EXPECT_TRUE(lock->unlock());  // a second unlock has nothing to do
    EXPECT_TRUE(fs::exists(dir_ / "home" / "config.toml.lock"));
    EXPECT_EQ(fs::file_size(dir_ / "home" / "config.toml.lock"), 0u);
}

// The body's value or error comes back unchanged, with or without a value type, and the lock is
// given up on both paths; otherwise the last line could not take it again.
TEST_F(ConfigHomeDir, WithConfigLockReturnsTheBodysResult) {
    ConfigFile file(dir_ / "config.toml");
    auto good = with_config_lock(file, [&]() -> Result<int> { return 7; });
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    auto bad = with_config_lock(file, [&]() -> Result<void> { return Error("body failed"); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "body failed");
    // The lock was released both times.
    EXPECT_TRUE(file.lock());
}

// A second process doing a read-modify-write waits for the first one's unlock and then sees
// its result.
TEST_F(ConfigHomeDir, CompetingProcessWaitsAndReadsTheFirstResult) {
    ConfigFile file(dir_ / "config.toml");
    ASSERT_TRUE(save_config_text(file.path, "# n=0\n"));
    // The lock is taken before the fork, so the child cannot get in first.
    auto held = file.lock();
    ASSERT_TRUE(held);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it neither runs the parent's exit handlers nor
    // carries on with the remaining tests. Codes 2, 3 and 4 tell which step failed: locking,
    // saving or unlocking.
    if (child == 0) {
        close(ready[0]);
        (void)!write(ready[1], "r", 1);
        auto lock = file.lock();
        if (!lock) _exit(2);
        std::string text = slurp(file.path);
        // A child that got in too early reads "# n=0" and saves "# wrong: # n=0". That is still
        // valid TOML, so the save succeeds and the final comparison shows what was read.
        std::string next = text == "# n=1\n" ? "# n=2\n" : "# wrong: " + text;
        if (!save_config_text(file.path, next)) _exit(3);
        _exit(lock->unlock() ? 0 : 4);
    }
    // With the parent's copy of the write end closed, the read below returns 0 if the child dies
    // early, where it would otherwise block for good.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Give the child time to block on the lock; a missing lock would make it read "# n=0".
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The new text is saved while the lock is still held; unlocking first would let the child read
    // the old one.
    ASSERT_TRUE(save_config_text(file.path, "# n=1\n"));
    ASSERT_TRUE(held->unlock());

    int status = 0;
    // The child has to finish before the file is read, since its save is the last one.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(file.path), "# n=2\n");
}

}  // namespace
}  // namespace quorvel::config
