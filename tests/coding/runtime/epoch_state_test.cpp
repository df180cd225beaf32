// A new epoch on the shared state: the old token is cancelled, a fresh one installed and the
// pending entries dropped, also while other threads take tokens and queue entries.
#include "coding/runtime/epoch_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace quorvel::coding::runtime {
namespace {

// Counts its destructions, so a test sees when the entries were dropped.
struct CountedEntry {
    std::shared_ptr<std::atomic<int>> drops;
    explicit CountedEntry(std::shared_ptr<std::atomic<int>> counter) : drops(std::move(counter)) {}
    CountedEntry(CountedEntry&&) = default;
    ~CountedEntry() {
        if (drops) drops->fetch_add(1);
    }
};

TEST(EpochState, BeginEpochCancelsTheOldTokenAndDropsThePendingEntries) {
    EpochState<CountedEntry> shared;
    auto drops = std::make_shared<std::atomic<int>>(0);
    const async::CancelToken before = shared.current_token();
    const async::CancelToken child = before.child();
    shared.pending.emplace(1, CountedEntry(drops));
    shared.pending.emplace(2, CountedEntry(drops));

    begin_epoch(shared, 7);
    EXPECT_EQ(shared.epoch.load(), 7U);
    EXPECT_TRUE(before.is_cancelled());
    EXPECT_TRUE(child.is_cancelled()) << "work started under the old epoch stops with it";
    EXPECT_FALSE(shared.current_token().is_cancelled());
    EXPECT_FALSE(shared.current_token() == before);
    EXPECT_TRUE(shared.pending.empty());
    EXPECT_EQ(drops->load(), 2);
}

// Run under ThreadSanitizer: readers take the token and queue entries while epochs turn over.
TEST(EpochState, EpochsTurnOverWhileOtherThreadsUseTheState) {
    EpochState<int> shared;
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&shared, &done, w] {
            std::uint64_t key = 0;
            while (!done.load()) {
                const async::CancelToken token = shared.current_token();
                const std::uint64_t seen = shared.epoch.load(std::memory_order_acquire);
                std::lock_guard hold(shared.queue_lock);
                shared.pending[key++ * 4 + static_cast<std::uint64_t>(w)] = static_cast<int>(seen);
                (void)token.is_cancelled();
            }
        });
    }
    std::vector<async::CancelToken> retired;
    for (std::uint64_t epoch = 1; epoch <= 200; ++epoch) {
        retired.push_back(shared.current_token());
        begin_epoch(shared, epoch);
    }
    done.store(true);
    for (auto& worker : workers) worker.join();
    for (const auto& token : retired) EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(shared.current_token().is_cancelled());
    EXPECT_EQ(shared.epoch.load(), 200U);
}

}  // namespace
}  // namespace quorvel::coding::runtime
