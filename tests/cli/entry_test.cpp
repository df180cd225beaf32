// The `quorvel-main` thread: name, stack size, exit status, and a panic's status 101.
#include "cli/entry.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/parse_error.hpp"

namespace quorvel::cli {
namespace {

// Exercises the process entry path. run_on_main_thread runs a body on its own thread and hands the
// returned number back as the exit status, answer_before_start settles requests that need only the
// arguments, and run_main_thread carries a whole command line inside such a thread. Tests of
// printed output capture the streams around the call and compare only after the capture is closed.
TEST(MainThread, RunsTheBodyOnANamedThreadWithABigStack) {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
    pthread_t caller = pthread_self();
    // The body writes name, stack and other_thread through references to this frame, so the checks
    // below depend on the call returning only after the body has ended.
    int status = run_on_main_thread([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        pthread_attr_t attr;
        // Fills attr from the running thread, so the size read is the one in force, and attr must
        // be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
        return 7;
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(name, "quorvel-main");
    EXPECT_GE(stack, kMainThreadStackBytes);
    EXPECT_TRUE(other_thread);
}

TEST(MainThread, AnExceptionEndsWithStatus101AndAReport) {
    ::testing::internal::CaptureStderr();
    // The explicit int return type is needed because a lambda that only throws would otherwise be
    // deduced to return void.
    int status = run_on_main_thread([]() -> int { throw std::runtime_error("boom at start"); });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_NE(err.find("quorvel-main"), std::string::npos) << err;
    EXPECT_NE(err.find("boom at start"), std::string::npos) << err;
}

TEST(BeforeStart, AnswersWhatNeedsOnlyTheArguments) {
    struct Case {
        std::vector<std::string> args;
        // An empty status means the arguments were not answered here and start-up has to go on.
        std::optional<int> status;
        std::string out_starts;
    } cases[] = {
        {{"--version"}, 0, "quorvel 5.2.6 (0f3c9a21)\n"},
        {{"--help"}, 0, "AI coding assistant in your terminal\n"},
        {{"completion", "fish"}, 0, "function __fish_quorvel_first_subcommand\n"},
        {{"--no-such-option"}, kUsageErrorStatus, ""},
        {{"review", "--help"}, 0, "Review a diff and report structured findings, then exit.\n"},
        {{"mcp"}, kUsageErrorStatus, ""},
        {{"lsp", "probe", "--file", "a", "--line", "0"}, kUsageErrorStatus, ""},
        {{"--model", "m"}, std::nullopt, ""},
        // A subcommand's handler runs after start-up.
        {{"review"}, std::nullopt, ""},
        {{"__askpass", "x"}, std::nullopt, ""},
        // Found only by the full parse: left to the start proper.
        {{"--tui", "completion", "bash"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        std::optional<int> status = answer_before_start(c.args);
        std::string out = ::testing::internal::GetCapturedStdout();
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.args.front();
        // An empty prefix matches any output, so rows without a status get a separate check that
        // nothing was printed.
        EXPECT_TRUE(out.starts_with(c.out_starts)) << c.args.front() << ": " << out.substr(0, 80);
        if (!c.status) {
            EXPECT_EQ(out, "") << c.args.front();
        }
    }
}

TEST(MainThread, BuildsTheRuntimeAndRunsTheCommandLineOnIt) {
    ::testing::internal::CaptureStdout();
    int status = run_on_main_thread([] { return run_main_thread(StartInstant{}, {"--version"}); });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "quorvel 5.2.6 (0f3c9a21)\n");
}

}  // namespace
}  // namespace quorvel::cli
