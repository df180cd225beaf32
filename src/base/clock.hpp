// Injectable wall and monotonic clocks, so that time budgets can be tested without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorvel {

class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime wall_now() const = 0;
    virtual MonoTime mono_now() const = 0;
    // Blocks the calling thread until the monotonic clock has moved on by `duration`.
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    WallTime wall_now() const override;
    MonoTime mono_now() const override;
    void sleep_for(std::chrono::nanoseconds duration) override;
};

// The process-wide real clock.
Clock& system_clock();

// Wall-clock milliseconds since 1970-01-01 UTC; 0 for a clock set before then.
std::uint64_t now_unix_ms(const Clock& clock = system_clock());

// A clock that only moves when told to; sleepers wake once it has been advanced past their deadline.
class ManualClock final : public Clock {
public:
    ManualClock();
    explicit ManualClock(WallTime wall_start);

    WallTime wall_now() const override;
    MonoTime mono_now() const override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    // Moves both clocks forward and wakes the sleepers whose deadline has passed.
    void advance(std::chrono::nanoseconds duration);
    // Sets the wall clock alone (it may go backwards, as a real one can).
    void set_wall(WallTime wall);
    // Threads currently inside sleep_for.
    std::size_t sleepers() const;
    // Blocks until at least `count` threads are inside sleep_for.
    void wait_for_sleepers(std::size_t count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    WallTime wall_;
    MonoTime mono_;
    std::size_t sleepers_ = 0;
};

}  // namespace quorvel
