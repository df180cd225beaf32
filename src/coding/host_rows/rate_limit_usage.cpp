// The usage-window decision of `rate-limit-coding` and its shared window cache.
#include "coding/host_rows/rate_limit_usage.hpp"

#include <algorithm>
#include <exception>
#include <optional>

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::host_rows {

namespace {

constexpr std::chrono::seconds kFreshFor{60};
constexpr std::chrono::seconds kStaleUsableFor{600};
constexpr std::uint64_t kLongestWindowSecs = 18000;
constexpr std::uint64_t kLongestWaitSecs = 120;

}  // namespace

CodingRateDecision from_engine(const kernel::RateLimitDecision& decision) {
    switch (decision.kind) {
        case kernel::RateLimitDecision::kWait: return CodingRateDecision::wait(decision.seconds);
        case kernel::RateLimitDecision::kGiveUpAfter: return CodingRateDecision::stop(decision.seconds);
        default: return CodingRateDecision::give_up();
    }
}

const UsageWindow* deciding_window(const std::vector<UsageWindow>& windows) {
    const UsageWindow* best = nullptr;
    for (const UsageWindow& w : windows) {
        if (!w.quota_exhausted || w.window_secs < 1 || w.window_secs > kLongestWindowSecs) continue;
        if (!best || w.window_secs < best->window_secs) best = &w;
    }
    return best;
}

std::optional<std::vector<UsageWindow>> UsageWindowCache::cached_within(std::chrono::seconds max_age) const {
    const Clock::MonoTime now = clock_.mono_now();
    std::lock_guard lock(mutex_);
    if (!cached_) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at_);
    if (age > max_age) return std::nullopt;
    std::vector<UsageWindow> out = *cached_;
    const std::int64_t elapsed = std::max<std::int64_t>(0, age.count());
    // Compared before subtracting: a reset far in the past must not wrap around into the far future.
    for (UsageWindow& w : out) w.secs_until_reset = w.secs_until_reset <= elapsed ? 0 : w.secs_until_reset - elapsed;
    return out;
}

async::Task<std::optional<std::vector<UsageWindow>>> UsageWindowCache::windows() {
    if (auto fresh = cached_within(kFreshFor)) co_return fresh;
    const Clock::MonoTime asked_at = clock_.mono_now();
    // A source that throws has failed its fetch like one that reports an error: the request still
    // gets the stale list or the engine's decision instead of failing on the account client.
    std::optional<Result<std::vector<UsageWindow>>> answered;
    try {
        answered.emplace(co_await source_->fetch_windows());
    } catch (const std::exception&) {
    }
    if (!answered || !*answered) co_return cached_within(kStaleUsableFor);
    Result<std::vector<UsageWindow>>& fetched = *answered;
    {
        std::lock_guard lock(mutex_);
        cached_ = *fetched;
        fetched_at_ = asked_at;
    }
    co_return std::move(*fetched);
}

async::Task<std::optional<CodingRateDecision>> usage_decision(UsageDecisionInputs in, kernel::RateLimitInfo info) {
    if (in.row.max_attempts && info.attempt >= *in.row.max_attempts) {
        if (info.retry_after) co_return CodingRateDecision::stop(*info.retry_after);
        co_return CodingRateDecision::give_up();
    }
    if (!in.source || !in.source->is_gateway(in.row.base_url.value_or(""))) co_return std::nullopt;
    std::optional<std::vector<UsageWindow>> windows = co_await in.cache.windows();
    if (!windows) co_return std::nullopt;
    const UsageWindow* window = deciding_window(*windows);
    if (!window) co_return std::nullopt;
    const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, window->secs_until_reset));
    if (secs <= kLongestWaitSecs) co_return CodingRateDecision::wait(secs);
    co_return CodingRateDecision{CodingRateDecision::Kind::stop, secs, window->reset_text, window->description};
}

}  // namespace quorvel::coding::host_rows

#pragma GCC diagnostic pop
