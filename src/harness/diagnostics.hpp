// Logging spans and the timers that show where request preparation time goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::harness::diagnostics {

inline constexpr std::string_view kTarget = "quorvel_harness::diagnostics";
inline constexpr std::string_view kPrepMessage = "request preparation timing";

// A logging span: a name and fields that the records emitted inside it carry before their own.
struct SpanData {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // key, text value
};

// The span entered on this thread, or null.
std::shared_ptr<const SpanData> current_span();

// Enters a span on this thread until destroyed; restores the previous one.
class SpanGuard {
public:
    explicit SpanGuard(std::shared_ptr<const SpanData> span);
    ~SpanGuard();
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;

private:
    std::shared_ptr<const SpanData> previous_;
};

// Times one preparation phase: logs "start" now and "end" when destroyed.
class PrepTimer {
public:
    explicit PrepTimer(std::string_view phase);
    ~PrepTimer();
    PrepTimer(const PrepTimer&) = delete;
    PrepTimer& operator=(const PrepTimer&) = delete;

    void set_returned() { outcome_ = "returned"; }
    std::string_view outcome() const { return outcome_; }

private:
    std::shared_ptr<const SpanData> span_;
    std::chrono::steady_clock::time_point start_;
    std::string_view phase_;
    std::string_view outcome_ = "dropped_before_return";
};

// `phase` must be static text.
inline PrepTimer emit_prep_timing(std::string_view phase) { return PrepTimer(phase); }

// whole seconds x 1000 + sub-second nanoseconds / 1,000,000.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);

}  // namespace quorvel::harness::diagnostics

namespace quorvel::harness::prep_timer {
inline void returned(diagnostics::PrepTimer& timer) { timer.set_returned(); }
}  // namespace quorvel::harness::prep_timer
