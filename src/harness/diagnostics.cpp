// Logging spans and request preparation timers.
#include "harness/diagnostics.hpp"

#include <unistd.h>

#include <cstdint>

#include "base/log.hpp"

namespace quorvel::harness::diagnostics {

namespace {

thread_local std::shared_ptr<const SpanData> t_span;

using log::Field;

// The span's fields come first; the log facade takes a fixed list, so spans carry up to three.
void emit(const SpanData* span, std::string_view phase, std::string_view state,
          bool end, std::uint64_t elapsed,
          std::string_view outcome) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const std::size_t n = span ? span->fields.size() : 0;
    auto f = [&](std::size_t i) { return Field(span->fields[i].first, span->fields[i].second); };
    const log::Level level = log::Level::debug;
#define QV_PREP_WRITE(...)                                                                               \
    if (end)                                                                                             \
        log::write(level, kTarget, kPrepMessage,                                                         \
                   {__VA_ARGS__ Field("phase", phase), Field("state", state), Field("process_id", pid),  \
                    Field("elapsed_ms", elapsed), Field("outcome", outcome)});                           \
    else                                                                                                 \
        log::write(level, kTarget, kPrepMessage,                                                         \
                   {__VA_ARGS__ Field("phase", phase), Field("state", state), Field("process_id", pid)});
    switch (n) {
        case 0: QV_PREP_WRITE() break;
        case 1: QV_PREP_WRITE(f(0), ) break;
        case 2: QV_PREP_WRITE(f(0), f(1), ) break;
        default: QV_PREP_WRITE(f(0), f(1), f(2), ) break;
    }
#undef QV_PREP_WRITE
}

}  // namespace

std::shared_ptr<const SpanData> current_span() { return t_span; }

SpanGuard::SpanGuard(std::shared_ptr<const SpanData> span) : previous_(std::move(t_span)) {
    t_span = std::move(span);
}
SpanGuard::~SpanGuard() { t_span = std::move(previous_); }

std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
    const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    return ns / 1'000'000'000u * 1000u + (ns % 1'000'000'000u) / 1'000'000u;
}

PrepTimer::PrepTimer(std::string_view phase)
    : span_(t_span), start_(std::chrono::steady_clock::now()), phase_(phase) {
    if (!log::enabled(log::Level::debug, kTarget)) return;
    emit(span_.get(), phase_, "start", /*end=*/false, 0, {});
}

PrepTimer::~PrepTimer() {
    if (!log::enabled(log::Level::debug, kTarget)) return;
    const std::uint64_t ms = elapsed_ms(std::chrono::steady_clock::now() - start_);
    emit(span_.get(), phase_, "end", /*end=*/true, ms, outcome_);
}

}  // namespace quorvel::harness::diagnostics
