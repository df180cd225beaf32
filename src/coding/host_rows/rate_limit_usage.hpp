// How `rate-limit-coding` decides a refused request from the gateway's usage windows: the row's
// configuration, the shared window cache and the decision itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "coding/host_rows/usage_windows.hpp"
#include "kernel/error_classify.hpp"
#include "plexus/config_record.hpp"

namespace quorvel::coding::host_rows {

// The `llm-rate-limit` entry's configuration as this row reads it; the keys the base row reads
// are accepted with any value and ignored.
struct RateLimitCodingRow {
    std::optional<std::string> base_url;
    std::optional<std::uint32_t> max_attempts;
    plexus::row_config::JsonHandle max_waits;
    plexus::row_config::JsonHandle max_wait_secs;
    plexus::row_config::JsonHandle fallback_secs;

    static constexpr std::string_view kName = "RateLimitCodingRow";
    template <class F>
    static void fields(F& f) {
        f("base_url", &RateLimitCodingRow::base_url);
        f("max_attempts", &RateLimitCodingRow::max_attempts);
        f("max_waits", &RateLimitCodingRow::max_waits);
        f("max_wait_secs", &RateLimitCodingRow::max_wait_secs);
        f("fallback_secs", &RateLimitCodingRow::fallback_secs);
    }
};

// A decision on one refused request: give up, stop with seconds, or wait seconds. A stop taken
// from a window carries the window's two texts.
struct CodingRateDecision {
    enum class Kind : std::uint8_t { give_up, stop, wait };
    Kind kind = Kind::give_up;
    std::uint64_t seconds = 0;
    std::optional<std::string> reset_text;
    std::optional<std::string> description;

    static CodingRateDecision give_up() { return {}; }
    static CodingRateDecision stop(std::uint64_t secs) { return {Kind::stop, secs, std::nullopt, std::nullopt}; }
    static CodingRateDecision wait(std::uint64_t secs) { return {Kind::wait, secs, std::nullopt, std::nullopt}; }
    bool operator==(const CodingRateDecision&) const = default;
};

// The engine's decision in this form.
CodingRateDecision from_engine(const kernel::RateLimitDecision& decision);

// Among exhausted windows of 1 to 18,000 seconds, the shortest (the first on ties).
const UsageWindow* deciding_window(const std::vector<UsageWindow>& windows);

// The last fetched windows, shared by every request of one mount. A fresh list (60 s) is reused;
// a failed fetch falls back to a list up to 600 s old. A list handed out from the cache has every
// reset moved closer by the whole seconds since its fetch, never below 0.
class UsageWindowCache {
public:
    UsageWindowCache(std::shared_ptr<UsageWindowSource> source, Clock& clock)
        : source_(std::move(source)), clock_(clock) {}

    async::Task<std::optional<std::vector<UsageWindow>>> windows();

private:
    std::optional<std::vector<UsageWindow>> cached_within(std::chrono::seconds max_age) const;

    std::shared_ptr<UsageWindowSource> source_;
    Clock& clock_;
    mutable std::mutex mutex_;  // never held across the fetch
    std::optional<std::vector<UsageWindow>> cached_;
    Clock::MonoTime fetched_at_{};
};

struct UsageDecisionInputs {
    const RateLimitCodingRow& row;
    UsageWindowSource* source;  // null: none
    UsageWindowCache& cache;
};

// The usage decision for attempt `info.attempt`; none leaves it to the engine.
async::Task<std::optional<CodingRateDecision>> usage_decision(UsageDecisionInputs in, kernel::RateLimitInfo info);

}  // namespace quorvel::coding::host_rows
