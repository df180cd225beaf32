// Shared fixtures of the provider tests: a log capture and a clock that records sleeps.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "support/recording_clock.hpp"
#include "capabilities/provider/detail/log.hpp"

namespace quorvel::capabilities::provider::test {

// Collects log records for as long as it lives. The observer holds `this`, so the object has to
// stay where it was built; the mutex member already rules out copies. The destructor puts back the
// observer found at construction, so nested captures work if they end in reverse order.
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
        // Returns a copy made under the lock, so callers can walk through it while other threads
        // go on logging.
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<detail::LogRecord> with_message(const std::string& message) const {
        std::vector<detail::LogRecord> out;
        for (auto& r : records())
            if (r.message == message) out.push_back(r);
        return out;
    }
    // One line per record, as in `message key=value`, for searches over everything that was
    // logged.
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

using quorvel::testing::RecordingClock;

inline EnvSnapshot env_of(EnvSnapshot::Map vars) { return EnvSnapshot::from_map(std::move(vars)); }

}  // namespace quorvel::capabilities::provider::test
