// Logging spans and request preparation timers.
#include "harness/diagnostics.hpp"

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "base/log.hpp"

namespace quorvel::harness::diagnostics {

namespace {

// Each thread has its own current span; work that moves to another thread does not take it along.
thread_local std::shared_ptr<const SpanData> t_span;

using log::Field;

// The span's fields come first, every one of them.
void emit(const SpanData* span, std::string_view phase, std::string_view state, bool end, std::uint64_t elapsed,
          std::string_view outcome) {
    std::vector<Field> fields;
    // Five is the most added below: three fixed fields and two for an end record.
    fields.reserve((span ? span->fields.size() : 0) + 5);
    if (span)
        for (const auto& [key, value] : span->fields) fields.emplace_back(key, value);
    fields.emplace_back("phase", phase);
    fields.emplace_back("state", state);
    fields.emplace_back("process_id", static_cast<std::uint32_t>(::getpid()));
    if (end) {
        fields.emplace_back("elapsed_ms", elapsed);
        fields.emplace_back("outcome", outcome);
    }
    log::write(log::Level::debug, kTarget, kPrepMessage, fields);
}

}  // namespace

std::shared_ptr<const SpanData> current_span() { return t_span; }

// Moving out leaves the thread's span null until the body sets the new one. Nested guards must end
// in reverse order, on the thread that made them.
SpanGuard::SpanGuard(std::shared_ptr<const SpanData> span) : previous_(std::move(t_span)) {
    t_span = std::move(span);
}
SpanGuard::~SpanGuard() { t_span = std::move(previous_); }

std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
    const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    // Example: 1,234,567,890 ns gives 1 x 1000 + 234 = 1234. Negative durations were raised to 0
    // above.
    return ns / 1'000'000'000u * 1000u + (ns % 1'000'000'000u) / 1'000'000u;
}

// Keeps the span current at construction, so the end record carries the same fields even if that
// span has been left by then.
PrepTimer::PrepTimer(std::string_view phase)
    : span_(t_span), start_(std::chrono::steady_clock::now()), phase_(phase) {
    if (!log::enabled(log::Level::debug, kTarget)) return;
    emit(span_.get(), phase_, "start", /*end=*/false, 0, {});
}

PrepTimer::~PrepTimer() {
    // The level is checked anew, so changing it while the timer runs can leave a start or an end
    // record alone.
    if (!log::enabled(log::Level::debug, kTarget)) return;
    const std::uint64_t ms = elapsed_ms(std::chrono::steady_clock::now() - start_);
    emit(span_.get(), phase_, "end", /*end=*/true, ms, outcome_);
}

}  // namespace quorvel::harness::diagnostics
