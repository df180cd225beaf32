// The session git probes: output as printed or nothing, the slow-probe report, the worktree root.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "capabilities/session/git_probe.hpp"
#include "support/git_repo.hpp"

namespace quorvel::capabilities::session {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;

// A fake git on PATH (before the system's folders) running `body`.
EnvSnapshot env_with_fake_git(const ScratchDir& scratch, const std::string& body) {
    // The script must be named `git`, since the probe finds its program by looking through PATH.
    // The snapshot holds nothing but PATH, and the system's folders stay at its end so the body
    // can still run ordinary commands.
    quorvel::testing::write_script(scratch / "bin/git", body);
    return EnvSnapshot::from_map({{"PATH", (scratch / "bin").string() + ":/usr/bin:/bin"}});
}

TEST(GitProbe, OutputComesBackAsPrintedOrNotAtAll) {
    struct Row {
        const char* script;
        std::optional<std::string> expected;
    };
    // The doubled backslashes leave the escapes to the shell's printf: `\\377` arrives as `\377`
    // and prints the lone byte 0xFF, which comes back as the three bytes EF BF BD (U+FFFD). The
    // expected literal is split before `b` because a hex escape would otherwise take that letter
    // as another digit.
    const Row rows[] = {
        {"printf '  main \\n\\n'", "  main \n\n"},                         // nothing trimmed
        {"printf 'a\\377b\\n'", "a\xEF\xBF\xBD" "b\n"},                      // invalid UTF-8 replaced
        {"printf 'partial'; echo err >&2; exit 1", std::nullopt},            // failure: no output
        {"exec kill -9 $$", std::nullopt},                                   // ended by a signal
    };
    for (const auto& row : rows) {
        ScratchDir scratch;
        EXPECT_EQ(probe_git_snapshot(scratch.path(), {"status"}, env_with_fake_git(scratch, row.script)), row.expected)
            << row.script;
    }
    // PATH names just an empty folder, so no git can be started; the result is the same nullopt as
    // for a git that ran and failed.
    ScratchDir no_git;
    EXPECT_EQ(probe_git_snapshot(no_git.path(), {"status"}, EnvSnapshot::from_map({{"PATH", no_git.path().string()}})),
              std::nullopt);
}

// A monotonic clock that moves by `step` between its two readings.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    WallTime wall_now() const override { return {}; }
    // The count goes up after use, so the readings are 0, step, 2 * step and so on. A probe that
    // reads once before and once after its work measures exactly `step`, however long the script
    // really took.
    MonoTime mono_now() const override { return MonoTime{} + step_ * (readings_++); }
    void sleep_for(std::chrono::nanoseconds) override {}

private:
    std::chrono::milliseconds step_;
    // Mutable because mono_now() is const in the interface yet has to count its calls.
    mutable int readings_ = 0;
};

// Records of the capabilities targets at info level, read back from a temporary file.
class ProbeLogCapture {
public:
    // The process id keeps test processes running side by side apart, but two captures in one
    // process share the path. They must not overlap: the second would truncate the file of the
    // first.
    ProbeLogCapture() : path_(fs::temp_directory_path() / ("probe-log-" + std::to_string(::getpid()))) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The default level is off and one target prefix is raised to info, so records of other
        // targets don't reach the file.
        log::install(log::Filter(log::Level::off, {{"quorvel_capabilities", log::Level::info}}), fd);
    }
    // Logging ends before the file goes away. After lines_with() this is a second shutdown, so
    // shutdown has to accept repeated calls.
    ~ProbeLogCapture() {
        log::shutdown();
        fs::remove(path_);
    }
    // Ends the capture before reading, so call it once the probe has returned; later records are
    // not collected.
    std::vector<std::string> lines_with(const std::string& needle) {
        log::shutdown();
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    fs::path path_;
};

// Pins the threshold from both sides: 99 ms logs nothing, 100 ms logs one line. The fake git fails
// on purpose, which shows that a slow probe is reported even when it yields no output.
TEST(GitProbe, ReportsProbesOfAHundredMillisecondsOrMore) {
    ScratchDir scratch;
    const EnvSnapshot failing = env_with_fake_git(scratch, "exit 1");
    {
        // The block destroys the first capture before the next one opens the same path and
        // installs its own log.
        ProbeLogCapture log;
        (void)probe_git_snapshot(scratch.path(), {"status", "--short"}, failing, SteppingClock(std::chrono::milliseconds(99)));
        EXPECT_TRUE(log.lines_with("slow session context probe").empty());
    }
    ProbeLogCapture log;
    (void)probe_git_snapshot(scratch.path(), {"status", "--short"}, failing, SteppingClock(std::chrono::milliseconds(100)));
    const auto lines = log.lines_with("slow session context probe");
    ASSERT_EQ(lines.size(), 1u);
    // Only the subcommand `status` is given as the operation, without `--short`; elapsed_ms=100 is
    // the difference of the stepping clock's readings 0 and 100.
    EXPECT_NE(lines[0].find("quorvel_capabilities::startup: slow session context probe phase=\"git_snapshot\" "
                            "operation=\"status\" elapsed_ms=100 success=false"),
              std::string::npos)
        << lines[0];
}

TEST(GitProbe, WorktreeRootOrWhyThereIsNone) {
    ScratchDir scratch;
    quorvel::testing::init_git_repo(scratch / "repo");
    fs::create_directories(scratch / "repo/sub/deeper");
    fs::create_directory_symlink(scratch / "repo/sub", scratch / "via-link");
    // The start folder is reached through a link that lies outside the repository; the root must
    // still be that of the folder it leads to, `repo`. No environment is passed here, so this part
    // needs a real git.
    auto root = probe_worktree_root(scratch / "via-link/deeper");
    ASSERT_TRUE(root) << root.error().to_string();
    EXPECT_EQ(*root, scratch / "repo");

    fs::create_directories(scratch / "plain");
    auto outside = probe_worktree_root(scratch / "plain");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "code rewind requires a Git worktree");

    struct Row {
        const char* script;
        const char* error;
    };
    // The fake output has two lines: whether the folder is in a worktree, then the root. `false`
    // refuses even though /tmp exists, a lone `true` lacks the root, and a root that is empty or
    // doesn't exist gives the system's own message.
    const Row rows[] = {
        {"printf 'true'", "Git returned no worktree root"},
        {"printf 'false\\n/tmp\\n'", "code rewind requires a Git worktree"},
        {"printf 'true\\n/nonexistent/quorvel-root\\n'", "No such file or directory"},
        {"printf 'true\\n\\n'", "No such file or directory"},
        {"exit 128", "code rewind requires a Git worktree"},
    };
    for (const auto& row : rows) {
        ScratchDir fake;
        auto probed = probe_worktree_root(fake.path(), env_with_fake_git(fake, row.script));
        ASSERT_FALSE(probed) << row.script;
        EXPECT_EQ(probed.error().message(), row.error) << row.script;
    }
    // Spaces around both lines are dropped and the root is resolved: `bin/..` comes back as the
    // scratch folder itself. `bin` exists by then because the fake git lies in it.
    ScratchDir fake;
    auto printed = probe_worktree_root(fake.path(), env_with_fake_git(fake, "printf ' true \\n  " + (fake / "bin/..").string() + "  \\n'"));
    ASSERT_TRUE(printed);
    EXPECT_EQ(*printed, fake.path());
}

}  // namespace
}  // namespace quorvel::capabilities::session
