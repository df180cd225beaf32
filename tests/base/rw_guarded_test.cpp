// Readers of a read-write guarded value share it; a writer that leaves by exception poisons it.
#include "base/rw_guarded.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace quorvel {
namespace {

// Each reader waits, holding its read lock, until the other holds one too: with a lock that only
// one reader can hold at a time this never finishes.
TEST(RwGuarded, ReadersHoldTheLockTogether) {
    RwGuarded<int> table("table poisoned", 7);
    std::latch both_reading(2);
    int seen[2] = {0, 0};
    auto reader = [&](int slot) {
        auto read = table.read();
        both_reading.arrive_and_wait();
        seen[slot] = *read;
    };
    std::thread other(reader, 1);
    reader(0);
    other.join();
    EXPECT_EQ(seen[0], 7);
    EXPECT_EQ(seen[1], 7);
}

TEST(RwGuarded, WriterLeavingByExceptionPoisonsReadsAndWrites) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto poisoned = [] {
        auto table = std::make_unique<RwGuarded<int>>("routing table poisoned", 1);
        { *table->write() = 2; }
        EXPECT_EQ(*table->read(), 2);
        try {
            auto write = table->write();
            *write = 3;
            throw std::runtime_error("boom");
        } catch (const std::runtime_error&) {
        }
        return table;
    };
    EXPECT_DEATH({ (void)*poisoned()->read(); }, "routing table poisoned");
    EXPECT_DEATH({ (void)*poisoned()->write(); }, "routing table poisoned");
}

}  // namespace
}  // namespace quorvel
