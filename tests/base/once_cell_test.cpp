// The once cell: one initialiser for concurrent first users, a failed one retried, moves keep the value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/once_cell.hpp"

namespace quorvel {
namespace {

// Holds eight threads at a start flag, then lets them all ask one empty cell for its value; one
// runs the initialiser and the others get the same stored object. The second test needs no
// threads: it checks what a throwing initialiser and a move leave behind.
TEST(OnceCell, ConcurrentFirstUsersShareOneInitialisation) {
    OnceCell<std::string> cell;
    std::atomic<int> runs = 0;
    std::atomic<bool> go = false;
    // Sized before the threads start, so each writes its own element and no lock is needed.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &cell.get_or_init([&] {
                ++runs;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // others arrive meanwhile
                return std::string("value");
            });
        });
    }
    // No thread can pass the flag yet, so the cell must still be empty.
    EXPECT_EQ(cell.get(), nullptr);
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    // Addresses are compared, so handing each caller a copy would fail.
    for (const auto* value : seen) EXPECT_EQ(value, cell.get());
    EXPECT_EQ(*cell.get(), "value");
}

TEST(OnceCell, FailedInitialiserLeavesItEmptyAndMovesKeepTheValue) {
    OnceCell<int> cell;
    EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(cell.get_or_init([] { return 7; }), 7);
    EXPECT_EQ(cell.get_or_init([] { return 8; }), 7);
    OnceCell<int> moved = std::move(cell);
    EXPECT_EQ(*moved.get(), 7);
}

}  // namespace
}  // namespace quorvel
