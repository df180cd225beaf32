// A clock on real time whose sleeps return at once and are recorded: retry pacing is tested
// without waiting for it. With `sleeps_advance`, each sleep also moves the monotonic clock on, so
// a deadline of seconds passes after that many seconds of sleeps.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"

namespace quorvel::testing {

class RecordingClock final : public Clock {
public:
    explicit RecordingClock(bool sleeps_advance = false) : sleeps_advance_(sleeps_advance) {}
    WallTime wall_now() const override { return wall_ ? *wall_ : std::chrono::system_clock::now(); }
    MonoTime mono_now() const override {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::now() + advanced_;
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        if (sleeps_advance_) advanced_ += d;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    void set_wall(WallTime t) { wall_ = t; }
    // Moves the monotonic clock on without a sleep, as time passing would.
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        advanced_ += d;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::optional<WallTime> wall_;
    bool sleeps_advance_;
    std::chrono::nanoseconds advanced_{0};
};

}  // namespace quorvel::testing
