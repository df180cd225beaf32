// The `quorvel-main` thread: name, stack size, exit status, and a panic's status 101.
#include "cli/entry.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace quorvel::cli {
namespace {

TEST(MainThread, RunsTheBodyOnANamedThreadWithABigStack) {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
    pthread_t caller = pthread_self();
    int status = run_on_main_thread([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        pthread_attr_t attr;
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
    int status = run_on_main_thread([]() -> int { throw std::runtime_error("boom at start"); });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_NE(err.find("quorvel-main"), std::string::npos) << err;
    EXPECT_NE(err.find("boom at start"), std::string::npos) << err;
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
