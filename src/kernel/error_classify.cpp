// Provider error classifiers, the default rate-limit decision and reply text scrubbing.
#include "kernel/error_classify.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kernel/detail/text.hpp"

namespace quorvel::kernel {

using detail::ascii_lower;

namespace {

// Sorts provider errors by code and message text, works out how long to wait after a rate limit,
// and cleans leaked markup from replies. The classifiers lower-case their input first and then
// look for fixed phrases, so every phrase in the tables must be lower case. The retry time read
// from an error can be carried in a RateLimitInfo, from which the default decision picks giving up
// or waiting. The functions share no mutable state and can be called in any order.
template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) {
        return haystack.find(n) != std::string_view::npos;
    });
}

constexpr std::array<std::string_view, 9> kOverflowPhrases{
    "context length",      "context window",       "maximum context",
    "prompt is too long",  "reduce the length",    "too many tokens",
    "range of input length", "maximum prompt length", "too large for model with ",
};

// Codes must match whole, unlike the phrases below, which may appear anywhere in the message.
constexpr std::array<std::string_view, 5> kQuotaCodes{
    "insufficient_quota", "billing_hard_limit_reached", "payment_required",
    "insufficient_balance", "1113",
};

constexpr std::array<std::string_view, 8> kQuotaPhrases{
    "insufficient quota", "insufficient balance", "billing hard limit", "payment required",
    "credit balance",     "余额不足",             "无可用资源包",       "请充值",
};

// The needle must not be empty, or find would succeed at the same position forever. The search
// resumes at the cut, so a match that begins exactly where text was removed is also taken.
bool remove_all(std::string& text, std::string_view needle) {
    bool removed = false;
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.erase(pos, needle.size());
        removed = true;
    }
    return removed;
}

}  // namespace

bool is_context_overflow(const provider::ProviderError& error) {
    auto code = ascii_lower(error.code);
    if (code == "context_length_exceeded" || code == "string_above_max_length") return true;
    // The two codes above decide whatever the status is; wording counts only with status 400.
    return error.http_status == 400 && contains_any(ascii_lower(error.message), kOverflowPhrases);
}

bool is_quota_exhausted(const provider::ProviderError& error) {
    auto code = ascii_lower(error.code);
    if (std::find(kQuotaCodes.begin(), kQuotaCodes.end(), code) != kQuotaCodes.end()) return true;
    return contains_any(ascii_lower(error.message), kQuotaPhrases);
}

std::optional<std::uint64_t> rate_limit_retry_after(const provider::ProviderError& error) {
    // Whole seconds, rounded down: 2500 ms gives 2, and anything under 1000 ms gives 0.
    if (error.retry_after_ms) return *error.retry_after_ms / 1000;
    auto message = ascii_lower(error.message);
    constexpr std::string_view kMarker = "try again in ";
    auto at = message.find(kMarker);
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    bool any = false;
    for (std::size_t i = at + kMarker.size(); i < message.size(); ++i) {
        char c = message[i];
        if (c < '0' || c > '9') break;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying that value * 10 + digit still fits in 64 bits; a number too
        // large counts as no retry time.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        any = true;
    }
    // Tells a marker with no digit after it from a real 0. Reading stops at the first non-digit,
    // so "try again in 12.5s" gives 12.
    if (!any) return std::nullopt;
    return value;
}

std::optional<std::string> rate_limit_message(const provider::ProviderError& error) {
    std::string_view text = error.message;
    // The prefix is removed only when it carries this error's own status, or 429 when none is set.
    std::string prefix = "HTTP " + std::to_string(error.http_status.value_or(429)) + ": ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    text = detail::trim_unicode(text);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

RateLimitDecision default_rate_limit_decision(const RateLimitInfo& info,
                                              std::chrono::system_clock::time_point now) {
    // Quota is tested first, so an exhausted quota never leads to a wait, even when a short retry
    // time is known.
    if (info.quota) {
        return {info.retry_after ? RateLimitDecision::kGiveUpAfter : RateLimitDecision::kGiveUp,
                info.retry_after.value_or(0)};
    }
    if (info.retry_after) {
        // A wait of exactly 120 seconds is still accepted; 121 gives up and passes the figure on.
        if (*info.retry_after > 120) return {RateLimitDecision::kGiveUpAfter, *info.retry_after};
        return {RateLimitDecision::kWait, *info.retry_after};
    }
    // Attempts count from 1, and 0 is treated as 1 so the subtraction cannot wrap. The base
    // doubles through 3, 6, 12 and 24 and stays at 48 from the fifth attempt.
    const std::uint32_t exponent = std::min<std::uint32_t>(info.attempt > 0 ? info.attempt - 1 : 0, 4);
    const double base = 3.0 * static_cast<double>(1u << exponent);
    double fraction = 0.5;
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    if (since_epoch.count() >= 0) {
        auto ticks = (since_epoch.count() % 1'000'000'000) / 100;
        // The position within the current second, in 100 ns ticks, serves as jitter in [0, 1). A
        // time before the epoch keeps 0.5, which leaves the base unscaled.
        fraction = static_cast<double>(ticks) / 10'000'000.0;
    }
    // Scales the base by 0.75 up to 1.25: attempt 3 has base 12 and so waits 9 to 15 seconds.
    const double seconds = std::round(base * (0.75 + 0.5 * fraction));
    return {RateLimitDecision::kWait, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(seconds))};
}

std::string scrub_reply_text(std::string_view input) {
    std::string text(input);
    bool removed = false;

    std::size_t search = 0;
    while (true) {
        auto at = text.find("DSML", search);
        if (at == std::string::npos) break;
        // With the marker at 0, at - 1 would wrap to npos and rfind would search the whole string,
        // possibly finding a '<' after the marker.
        auto open = at == 0 ? std::string::npos : text.rfind('<', at - 1);
        auto close = text.find('>', at + 4);
        if (open != std::string::npos && close != std::string::npos &&
            ascii_lower(std::string_view(text).substr(open, close - open + 1)).find("parameter") !=
                std::string::npos) {
            text.erase(open, close - open + 1);
            removed = true;
            // The text after the tag has moved down to open, so the search continues there. In the
            // other branch it steps past the marker, without which the loop would never end.
            search = open;
        } else {
            search = at + 4;
        }
    }

    // The forms in parentheses come before the bare ones; in the other order, removing the bare
    // words would leave "()" behind.
    for (std::string_view placeholder :
         {std::string_view("·"), std::string_view("(no reasoning detected)"),
          std::string_view("(no reasoning recorded)"), std::string_view("no reasoning detected"),
          std::string_view("no reasoning recorded")}) {
        removed |= remove_all(text, placeholder);
    }
    // Text from which nothing was removed goes back unchanged, with its outer white space.
    if (!removed) return text;

    std::string_view rest = detail::trim_start_unicode(text);
    constexpr std::string_view kCloseTag = "</parameter>";
    if (rest.size() >= kCloseTag.size() && ascii_lower(rest.substr(0, kCloseTag.size())) == kCloseTag) {
        rest.remove_prefix(kCloseTag.size());
    }
    return std::string(detail::trim_unicode(rest));
}

}  // namespace quorvel::kernel
