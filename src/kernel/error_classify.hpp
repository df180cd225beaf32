// What a provider error means (overflow, quota, rate limit) and scrubbing of leaked reply markup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/provider/stream_event.hpp"

namespace quorvel::kernel {

// Built from a refused (429) request.
struct RateLimitInfo {
    std::optional<std::uint64_t> retry_after;
    std::optional<std::uint16_t> status;
    std::uint32_t attempt = 1;
    bool quota = false;
    std::optional<std::string> message;

    bool operator==(const RateLimitInfo&) const = default;
};

struct RateLimitDecision {
    // 2 waits `seconds` and retries; 0 and 1 give up. Hooks may pass further figures on.
    static constexpr std::uint64_t kGiveUp = 0;
    static constexpr std::uint64_t kGiveUpAfter = 1;
    static constexpr std::uint64_t kWait = 2;

    std::uint64_t kind = kGiveUp;
    std::uint64_t seconds = 0;

    bool operator==(const RateLimitDecision&) const = default;
};

bool is_context_overflow(const provider::ProviderError& error);
bool is_quota_exhausted(const provider::ProviderError& error);
std::optional<std::uint64_t> rate_limit_retry_after(const provider::ProviderError& error);
std::optional<std::string> rate_limit_message(const provider::ProviderError& error);
RateLimitDecision default_rate_limit_decision(const RateLimitInfo& info,
                                              std::chrono::system_clock::time_point now);

// Removes leaked tool-call parameter tags and reasoning placeholders.
std::string scrub_reply_text(std::string_view text);

}  // namespace quorvel::kernel
