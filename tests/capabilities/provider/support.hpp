// Shared fixtures of the provider tests: a log capture and a clock that records sleeps.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "capabilities/provider/detail/log.hpp"

namespace quorvel::capabilities::provider::test {

class LogCapture {
public:
    LogCapture() {
        previous_ = detail::set_log_observer([this](const detail::LogRecord& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
    }
    ~LogCapture() { detail::set_log_observer(previous_); }

    std::vector<detail::LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<detail::LogRecord> with_message(const std::string& message) const {
        std::vector<detail::LogRecord> out;
        for (auto& r : records())
            if (r.message == message) out.push_back(r);
        return out;
    }
    std::string all_text() const {
        std::string out;
        for (auto& r : records()) {
            out += r.message;
            for (auto& [k, v] : r.fields) out += " " + k + "=" + v;
            out += "\n";
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<detail::LogRecord> records_;
    detail::LogObserver previous_;
};

// Real time, but sleeps return at once and are recorded.
class RecordingClock final : public Clock {
public:
    WallTime wall_now() const override { return wall_ ? *wall_ : std::chrono::system_clock::now(); }
    MonoTime mono_now() const override { return std::chrono::steady_clock::now() + offset_; }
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
    std::chrono::nanoseconds offset_{0};
};

inline EnvSnapshot env_of(EnvSnapshot::Map vars) { return EnvSnapshot::from_map(std::move(vars)); }

}  // namespace quorvel::capabilities::provider::test
