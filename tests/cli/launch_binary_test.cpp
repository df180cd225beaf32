// Runs `quorvel` with a fresh home: the log and its rotation, the prompt file read first, the seed,
// the fatal-error report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_tree.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the built program as a separate process and checks its status, its output and the files it
// leaves behind. Both launch helpers build the child's environment from nothing, fork, redirect,
// execute, wait, and then read the captured output back from files beside the home. The fixture
// names a home without creating it, so a test can watch what a first launch makes; some tests wipe
// it between rounds to get that state again.
struct LaunchRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A directory given at run time takes precedence over the one fixed at build time.
fs::path launch_binary() {
    const char* dir = std::getenv("QUORVEL_BINARY_DIR");
    return fs::path(dir ? dir : QUORVEL_BUILD_DIR) / "quorvel";
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// text check and not as an exception.
std::string slurp_launch_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard output and error go to files, so neither can fill up while the other is read.
LaunchRun launch_quorvel(const fs::path& home, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env = {}, int closed_fd = -1) {
    // The capture files sit next to the home and not in it, so the program still finds the home
    // missing. An empty `home` has no parent, hence the temporary directory.
    const fs::path scratch = home.empty() ? fs::temp_directory_path() : home.parent_path();
    const fs::path out_file = scratch / ("launch-" + std::to_string(::getpid()) + ".out");
    const fs::path err_file = scratch / ("launch-" + std::to_string(::getpid()) + ".err");
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    // An empty `home` leaves the variable out, so that the program has to find its folder by
    // itself.
    if (!home.empty()) env_text.push_back("QUORVEL_HOME=" + home.string());
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = launch_binary().string();
    std::vector<std::string> copy = args;
    // The strings are complete before their addresses are taken, and all of it happens before the
    // fork, so the child only has to redirect and execute.
    std::vector<char*> argv{path.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // 126 marks a failed redirection and 127 a failed execve, apart from the program's own
        // statuses. _exit keeps the child from flushing stdio buffers copied from the test
        // process.
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) _exit(126);
        // Closing comes after the redirection, so the program starts with this number free. The
        // system hands out the lowest free descriptor, so the next file opened would receive it.
        if (closed_fd >= 0) ::close(closed_fd);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    LaunchRun run;
    // Here a death by signal is just -1; launch_into_closed_pipe keeps the signal number.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = slurp_launch_file(out_file);
    run.err = slurp_launch_file(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return run;
}

// Standard output is a pipe nobody reads any more; standard error goes to a file.
LaunchRun launch_into_closed_pipe(const fs::path& home, const std::vector<std::string>& args) {
    const fs::path err_file = home.parent_path() / ("closed-pipe-" + std::to_string(::getpid()) + ".err");
    // The read end is closed before the fork, so no process is left to read. A write then raises
    // SIGPIPE, or fails with EPIPE where that signal is ignored.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    ::close(fds[0]);
    std::string path = launch_binary().string();
    std::vector<std::string> copy = args;
    std::vector<char*> argv{path.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env_home = "QUORVEL_HOME=" + home.string();
    // The home is the only variable the child gets, without even a PATH.
    std::vector<char*> envp{env_home.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        if (::dup2(fds[1], 1) < 0 || !freopen(err_file.c_str(), "w", stderr)) _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    LaunchRun run;
    // SIGPIPE is 13, so a program killed by it would give 141 and could not be mistaken for the
    // expected status 1.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.err = slurp_launch_file(err_file);
    fs::remove(err_file);
    return run;
}

// Only the permission bits are returned. A path that cannot be examined gives 0, which matches
// none of the modes expected here.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

class LaunchBinary : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(launch_binary())) GTEST_SKIP() << "no quorvel binary at " << launch_binary();
        home_ = tree_.path() / "home";
    }
    quorvel::testing::ScratchTree tree_;
    fs::path home_;
};

TEST_F(LaunchBinary, TheLogIsRotatedOnlyAboveFiveMebibytesAndStartsEachSessionWithItsLine) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // Five mebibytes are 5 * 1024 * 1024 = 5,242,880 bytes. A log of exactly that size stays, and
    // one byte more rotates it.
    for (const Case& c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
        SCOPED_TRACE(c.size);
        fs::remove_all(home_);
        fs::create_directories(home_ / "logs");
        const fs::path log = home_ / "logs" / "quorvel.log";
        const fs::path old = home_ / "logs" / "quorvel.log.old";
        // The unnamed stream is destroyed at the end of the statement, so the bytes are in the
        // file before the program starts.
        std::ofstream(log, std::ios::binary) << std::string(c.size, 'x');
        std::ofstream(old, std::ios::binary) << "an earlier rotated log";

        // A missing prompt file gives a quick, predictable end with status 2, yet the log has been
        // opened by then.
        LaunchRun run = launch_quorvel(home_, {"--prompt-file", "/no/such/prompt"},
                                       {"QUORVEL_API_KEY=sk-never-logged-123"});
        ASSERT_EQ(run.status, 2) << run.err;

        const std::string text = slurp_launch_file(log);
        // Without rotation the session line is appended behind the filler, so the first c.size
        // bytes are skipped. After a rotation the log holds this session alone.
        const std::string fresh = c.rotated ? text : text.substr(c.size);
        EXPECT_TRUE(fresh.starts_with("--- quorvel session start (unix=")) << fresh.substr(0, 80);
        // The version text is a literal and has to change along with the program's version.
        EXPECT_NE(fresh.find(" INFO quorvel: running quorvel build running_version=\"5.2.6 (0f3c9a21)\" process_id="),
                  std::string::npos)
            << fresh.substr(0, 300);
        EXPECT_EQ(fresh.find("sk-never-logged-123"), std::string::npos);
        // Rotation replaces the earlier .old file, which then has the full 5,242,881 bytes;
        // otherwise its 22 bytes remain.
        EXPECT_EQ(fs::file_size(old), c.rotated ? c.size : std::string("an earlier rotated log").size());
    }
    // A home made by the program itself keeps its log private.
    fs::remove_all(home_);
    EXPECT_EQ(launch_quorvel(home_, {"--prompt-file", "/no/such/prompt"}).status, 2);
    EXPECT_EQ(mode_of(home_ / "logs"), 0700u);
    EXPECT_EQ(mode_of(home_ / "logs" / "quorvel.log"), 0600u);
}

TEST_F(LaunchBinary, AnUnreadablePromptFileEndsWithStatusTwoBeforeAnythingIsBuilt) {
    const fs::path seed = tree_.file("seed.toml",
                                     "default_provider = \"local\"\n[providers.local]\ntype = \"openai\"\nmodel = "
                                     "\"m\"\nbase_url = \"http://127.0.0.1:9/v1\"\n");
    const fs::path folder = tree_.dir("a-folder");
    // The two prompts fail for different reasons, a path that does not exist and one that is a
    // folder, and the reason text must tell them apart.
    for (const fs::path& prompt : {tree_.path() / "missing.txt", folder}) {
        SCOPED_TRACE(prompt);
        fs::remove_all(home_);
        // With the seed variable set, the seed step would create config.toml, so its absence below
        // shows that the launch ended earlier.
        LaunchRun run = launch_quorvel(home_, {"--prompt-file", prompt.string(), "--output-format", "jsonl"},
                                       {"QUORVEL_SEED_CONFIG=" + seed.string()});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        const std::string reason = prompt == folder ? "Is a directory (os error 21)" : "No such file or directory (os error 2)";
        EXPECT_EQ(run.err, "error: failed to read --prompt-file " + prompt.string() + ": " + reason + "\n");
        EXPECT_FALSE(fs::exists(home_ / "config.toml")) << "the seed step comes after the prompt";
        EXPECT_FALSE(fs::exists(home_ / "sessions"));
    }
}

TEST_F(LaunchBinary, AClosedStandardStreamNeverLendsItsNumberToTheLog) {
    for (int closed : {1, 2}) {
        SCOPED_TRACE(closed);
        fs::remove_all(home_);
        LaunchRun run = launch_quorvel(home_, {"--prompt-file", "/no/such/prompt"}, {}, closed);
        EXPECT_EQ(run.status, 2);
        const std::string log = slurp_launch_file(home_ / "logs" / "quorvel.log");
        EXPECT_NE(log.find("running quorvel build"), std::string::npos);
        // Had the log been given the closed number, the error message written to that stream would
        // have landed in the log file.
        EXPECT_EQ(log.find("failed to read --prompt-file"), std::string::npos) << log;
    }
}

TEST_F(LaunchBinary, AReaderThatWentAwayIsAWriteFailureNotADeathBySignal) {
    for (const char* ask : {"--version", "--help"}) {
        SCOPED_TRACE(ask);
        LaunchRun run = launch_into_closed_pipe(home_, {ask});
        // The program has to notice the failed write and end by itself with status 1 and a
        // message.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "quorvel: cannot write to standard output: Broken pipe\n");
    }
}

TEST_F(LaunchBinary, TheSeedIsCopiedPrivatelyOnTheFirstLaunchOnly) {
    const std::string seed_text = "# managed\ndefault_provider = \"local\"\n[providers.local]\ntype = \"openai\"\nmodel = \"m\"\n";
    const fs::path seed = tree_.file("seed.toml", seed_text);
    const std::vector<std::string> env{"QUORVEL_SEED_CONFIG=" + seed.string()};
    LaunchRun first = launch_quorvel(home_, {}, env);
    EXPECT_EQ(first.status, 1);
    const fs::path config = home_ / "config.toml";
    // Only the beginning is compared, since this launch goes on to end with status 1 and may
    // report more after the seed line.
    EXPECT_TRUE(first.err.starts_with("[seed] initialized " + config.string() + " from " + seed.string() + "\n"))
        << first.err;
    EXPECT_EQ(slurp_launch_file(config), seed_text);
    // The seed holds settings of the user's account, so the copy is for the owner alone, whatever
    // mode the seed file had.
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(home_), 0700u);

    // The same home is used again without wiping; config.toml now exists, so the seed must not be
    // announced a second time.
    LaunchRun second = launch_quorvel(home_, {}, env);
    EXPECT_EQ(second.err.find("[seed]"), std::string::npos) << second.err;
}

TEST_F(LaunchBinary, WithoutQuorvelHomeTheProfileFolderIsUsed) {
    const fs::path profile = tree_.dir("profile");
    // The empty home keeps QUORVEL_HOME unset, and HOME alone then decides where the .quorvel
    // folder goes.
    LaunchRun run = launch_quorvel({}, {"--prompt-file", "/no/such/prompt"}, {"HOME=" + profile.string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(fs::exists(profile / ".quorvel" / "logs" / "quorvel.log"));
}

TEST_F(LaunchBinary, ErrorsOfTheLaunchAreReportedAsFatalWithStatusOne) {
    const fs::path missing = tree_.path() / "nope.toml";
    struct Case {
        std::vector<std::string> args;
        std::string report;
    };
    // The cases are a config path that does not exist, a system prompt of blanks only, which
    // counts as empty, and a root flag placed before a subcommand.
    const Case cases[] = {
        {{"--config", missing.string(), "-p", "x"}, "\nQuorvel error: config file not found: " + missing.string() + "\n"},
        {{"--system-prompt", "   ", "-p", "x"}, "\nQuorvel error: System prompt overrides must not be empty\n"},
        {{"--follow-up", "next", "logout"},
         "\nQuorvel error: Root prompt/follow-up flags apply to the main coding agent; use subcommand-specific "
         "options where available\n"},
    };
    for (const Case& c : cases) {
        LaunchRun run = launch_quorvel(home_, c.args);
        EXPECT_EQ(run.status, 1) << c.report;
        // The whole error stream is compared, including the leading newline, so any extra line
        // printed before or after the report fails the test.
        EXPECT_EQ(run.err, c.report);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
