// Provider error classifiers, rate-limit decisions and reply scrubbing over real-looking texts.
#include "kernel/error_classify.hpp"

#include <gtest/gtest.h>

namespace quorvel::kernel {
namespace {

using provider::ProviderError;
using namespace std::chrono;

// A status of nullopt stands for an error that came without an HTTP status. Leaving out the code
// gives an empty one, so the classifier has only the status and the message to go by.
ProviderError err(std::optional<std::uint16_t> status, std::string message, std::string code = "") {
    ProviderError e;
    e.http_status = status;
    e.message = std::move(message);
    e.code = std::move(code);
    return e;
}

// A known code decides by itself, in any letter case and under any status, even 500 or none.
// Message wording depends on the status as well: the same "maximum context length" sentence counts
// under 400 but not under 413. The 400 and 429 rows at the end show that neither status is enough
// without matching wording.
TEST(ContextOverflow, ProviderTexts) {
    struct Case {
        ProviderError error;
        bool expected;
    };
    const Case cases[] = {
        {err(500, "upstream failed", "Context_Length_Exceeded"), true},
        {err(std::nullopt, "", "string_above_max_length"), true},
        {err(400, "This model's maximum context length is 128000 tokens. However, your messages "
                  "resulted in 131072 tokens. Please reduce the length of the messages."), true},
        {err(413, "This model's maximum context length is 128000 tokens."), false},
        {err(400, "prompt is too long: 210000 tokens > 200000 maximum",
             "invalid_request_error"), true},
        {err(400, "Input validation error: `inputs` tokens + `max_new_tokens` must be <= 32768. "
                  "Given: 40000 `inputs` tokens and 1024 `max_new_tokens` (too many tokens)"), true},
        {err(400, "Range of input length should be [1, 129024]"), true},
        {err(400, "Requested 140000 tokens exceeds the maximum prompt length"), true},
        {err(400, "Request too large for model with 8192 tokens"), true},
        {err(400, "The input exceeds the CONTEXT WINDOW of this model"), true},
        {err(400, "Invalid value for 'temperature'"), false},
        {err(429, "Rate limit reached for requests"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_context_overflow(c.error), c.expected) << c.error.message;
    }
}

// Status 429 covers both an empty account and ordinary throttling, so the answer must come from
// the code or the wording. A known code is enough with an empty message, and a known phrase is
// enough with an empty code. The last two rows are throttling, where waiting helps, and must stay
// false.
TEST(QuotaExhausted, ProviderTexts) {
    struct Case {
        ProviderError error;
        bool expected;
    };
    const Case cases[] = {
        {err(429, "You exceeded your current quota", "INSUFFICIENT_QUOTA"), true},
        {err(400, "", "billing_hard_limit_reached"), true},
        {err(402, "", "payment_required"), true},
        {err(402, "", "insufficient_balance"), true},
        {err(429, "余额不足或无可用资源包,请充值。", "1113"), true},
        {err(402, "Insufficient Balance"), true},
        {err(400, "Your credit balance is too low to access the Anthropic API."), true},
        {err(429, "账户余额不足"), true},
        {err(429, "当前无可用资源包"), true},
        {err(429, "请充值后重试"), true},
        {err(429, "Rate limit reached for gpt-4o. Please try again in 20s.", "rate_limit_exceeded"),
         false},
        {err(429, "Too Many Requests", "1302"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_quota_exhausted(c.error), c.expected) << c.error.message;
    }
}

TEST(RateLimitRetryAfter, Table) {
    ProviderError header = err(429, "Please try again in 20s.");
    // The field is in milliseconds and the result in seconds, so 7000 gives 7. It also wins over
    // the "20s" in the message text.
    header.retry_after_ms = 7000;
    struct Case {
        ProviderError error;
        std::optional<std::uint64_t> expected;
    };
    // The phrase is matched in any letter case, must be followed by a number, and its first
    // occurrence wins, so "1s, or try again in 5s" gives 1. The largest 64-bit value,
    // 18446744073709551615, is still accepted; a longer number yields no answer instead of
    // wrapping or being clamped.
    const Case cases[] = {
        {header, 7},
        {err(429, "Rate limit reached. Please TRY AGAIN IN 20s."), 20},
        {err(429, "Please try again in a moment."), std::nullopt},
        {err(429, "try again in 99999999999999999999999 seconds"), std::nullopt},
        {err(429, "try again in 18446744073709551615s"), 18446744073709551615ull},
        {err(429, "Too Many Requests"), std::nullopt},
        {err(429, "try again in 1s, or try again in 5s"), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rate_limit_retry_after(c.error), c.expected) << c.error.message;
    }
}

// The "HTTP n:" prefix is removed when n equals the error's status or when there is no status.
// With status 503, "HTTP 429: overloaded" keeps its prefix because the numbers disagree. The rest
// is trimmed, and a blank remainder becomes nullopt, so callers do not get an empty message.
TEST(RateLimitMessage, Table) {
    struct Case {
        ProviderError error;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {err(429, "HTTP 429:  "), std::nullopt},
        {err(std::nullopt, "HTTP 429: slow down "), "slow down"},
        {err(429, "HTTP 429:   Rate limit reached  "), "Rate limit reached"},
        {err(503, "HTTP 429: overloaded"), "HTTP 429: overloaded"},
        {err(503, "HTTP 503: overloaded"), "overloaded"},
        {err(429, "  "), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rate_limit_message(c.error), c.expected) << c.error.message;
    }
}

// Builds a time with a chosen fraction of a second, counted in steps of 100 ns: 5'000'000 steps
// are 0.5 s. The cast is needed because the tick of system_clock differs between standard
// libraries.
system_clock::time_point at_fraction(std::int64_t hundred_ns) {
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(1'700'000'000) + nanoseconds(hundred_ns * 100)));
}

RateLimitInfo info(std::uint32_t attempt, std::optional<std::uint64_t> retry_after = std::nullopt,
                   bool quota = false) {
    RateLimitInfo i;
    i.attempt = attempt;
    i.retry_after = retry_after;
    i.quota = quota;
    return i;
}

// Without a retry_after, the wait is 3 doubled per attempt after the first, capped at 48, times
// 0.75 plus half the clock's fraction of a second. Attempt 7 at fraction 0 gives 48 x 0.75 = 36,
// and attempt 2 at 0.5 gives 6 x 1 = 6. Attempt 0 counts as 1. A given retry_after is used
// unscaled, even 0; above 120, or with quota set, the first value turns from 2 to 1. Quota without
// a wait gives {0, 0}.
TEST(DefaultRateLimitDecision, Table) {
    struct Case {
        RateLimitInfo info;
        system_clock::time_point now;
        RateLimitDecision expected;
    };
    const auto half = at_fraction(5'000'000);
    const auto zero = at_fraction(0);
    const auto almost_one = at_fraction(9'999'999);
    const Case cases[] = {
        {info(1), half, {2, 3}},
        {info(7), zero, {2, 36}},
        {info(0), half, {2, 3}},
        {info(2), half, {2, 6}},
        {info(5), half, {2, 48}},
        {info(1), almost_one, {2, 4}},  // 3 x 1.2499999 = 3.75 -> 4
        {info(1, 121), half, {1, 121}},
        {info(1, 120), half, {2, 120}},
        {info(1, 0), half, {2, 0}},
        {info(1, 30, true), half, {1, 30}},
        {info(1, std::nullopt, true), half, {0, 0}},
        // Before 1970 the fraction counts as 0.5.
        {info(1), system_clock::time_point(-seconds(10) - milliseconds(100)), {2, 3}},
    };
    // Passing the time in, rather than letting the function read the clock, is what makes these
    // waits repeatable.
    for (const auto& c : cases) {
        EXPECT_EQ(default_rate_limit_decision(c.info, c.now), c.expected)
            << "attempt " << c.info.attempt;
    }
}

// Removal leaves the surrounding spaces alone, so "alpha · beta " keeps two spaces inside, and
// only the ends are trimmed. A closing parameter tag goes, in any letter case, only if something
// else was removed too; alone it stays. Of the DSML tags, those for parameters are dropped at
// every occurrence, while "function_calls" is kept.
TEST(ScrubReplyText, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"·", ""},
        {"(no reasoning detected)", ""},
        {"no reasoning recorded", ""},
        {"(no reasoning recorded)", ""},
        {"alpha · beta ", "alpha  beta"},
        {"  untouched text  ", "  untouched text  "},  // nothing removed: not trimmed
        {" \n</PARAMETER>result<｜DSML｜parameter name=\"path\">", "result"},
        {"keep <｜DSML｜function_calls> as is", "keep <｜DSML｜function_calls> as is"},
        {"a<DSML parameter>b<DSML parameter>c", "abc"},
        {"DSML without brackets", "DSML without brackets"},
        {"</parameter> not removed without a scrub", "</parameter> not removed without a scrub"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(scrub_reply_text(input), expected) << input;
    }
}

}  // namespace
}  // namespace quorvel::kernel
