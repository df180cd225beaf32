// A clock on real time whose sleeps return at once and are recorded: retry pacing is tested
// without waiting for it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"

namespace quorvel::testing {

class RecordingClock final : public Clock {
public:
    WallTime wall_now() const override { return wall_ ? *wall_ : std::chrono::system_clock::now(); }
    MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    void set_wall(WallTime t) { wall_ = t; }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::optional<WallTime> wall_;
};

}  // namespace quorvel::testing
