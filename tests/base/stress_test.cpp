// Many threads on the shared base facilities at once (run under ThreadSanitizer too).
#include <fcntl.h>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "base/temp_dir.hpp"

namespace quorvel {
namespace {

// Runs eight threads against the shared logger, the environment, a guarded counter and a manual
// clock, and checks the totals once they have joined. The logging test gives every record a thread
// and sequence number, then parses the file to find lost, repeated or torn lines. The counter test
// makes all threads sleep on one clock and wakes them with a single advance.
constexpr int kThreads = 8;
constexpr int kRecords = 500;

TEST(Stress, LoggingFromManyThreadsKeepsLinesWhole) {
    testing_support::TempDir dir;
    const auto path = dir / "stress.log";
    ASSERT_TRUE(log::install(log::Filter::parse("info,noisy=off").value(),
                             ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) {
                QV_INFO("stress", "record", {"thread", t}, {"seq", i}, {"pad", std::string(200, 'p')});
                QV_INFO("noisy", "filtered");
                // One thread reads the environment halfway through, at record 250, while the
                // others are still logging.
                if (i == kRecords / 2 && t == 0) (void)process_env().get("PATH");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    log::shutdown();
    // Must be dropped: if written, this line would lack the "record thread=" text that the loop
    // below demands of each line.
    QV_INFO("stress", "after shutdown");

    std::istringstream lines(testing_support::read_file(path));
    std::set<std::pair<int, int>> seen;
    std::string line;
    while (std::getline(lines, line)) {
        int thread = -1, seq = -1;
        const auto at = line.find("INFO stress: record thread=");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "INFO stress: record thread=%d seq=%d", &thread, &seq), 2);
        EXPECT_TRUE(line.ends_with("pad=\"" + std::string(200, 'p') + "\""));
        seen.emplace(thread, seq);
    }
    // The set merges repeats, so only 8 * 500 = 4000 different pairs satisfy this.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST(Stress, GuardedCounterAndManualClockSleepers) {
    Guarded<long> counter("stress counter");
    ManualClock clock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The temporary guard lives until the end of the statement, so the increment happens
            // under the lock.
            for (int i = 0; i < 1000; ++i) ++*counter.lock();
            clock.sleep_for(std::chrono::seconds(90));
            auto lock = counter.try_lock();
            if (lock) ++**lock;
        });
    }
    // Advancing earlier would strand a late thread: its 90 seconds would start after the only
    // advance.
    clock.wait_for_sleepers(kThreads);
    clock.advance(std::chrono::seconds(90));
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.lock(), kThreads * 1000L + kThreads);
    EXPECT_FALSE(counter.poisoned());
}

}  // namespace
}  // namespace quorvel
