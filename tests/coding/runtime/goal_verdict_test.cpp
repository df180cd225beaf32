// The evaluator's verdict line, its provider-failure verdicts and the mapping the runtime reads.
#include <gtest/gtest.h>

#include "coding/runtime/goal_evaluator_errors.hpp"
#include "coding/runtime/goal_verdict.hpp"

namespace quorvel::coding::runtime {
namespace {

using VerdictKind = EvaluatorVerdict::Kind;

// A table test over whole responses. Trailing blank lines, including ones that end in a carriage
// return, are skipped, and the line before them is the only one judged. So "thinking...\nVerdict:
// yes ok" is met with reason "ok". A response with no such line gives an inconclusive verdict with
// a text of its own.
TEST(GoalEvaluator, ParseVerdictReadsOnlyTheLastNonBlankLine) {
    struct Case {
        std::string response;
        EvaluatorVerdict expected;
    };
    // "maybe" is no verdict word, so this line is malformed. It has 15 + 300 = 315 characters, and
    // the message may quote only the first 200, that is the 15 leading ones and 185 x's.
    const std::string long_line = "Verdict: maybe " + std::string(300, 'x');
    // 300 characters of two bytes each, 600 bytes in all. The expected quote is 200 characters or
    // 400 bytes, so the limit counts characters. A limit of 200 bytes would keep only 100 of them.
    std::string many_e;
    for (int i = 0; i < 300; ++i) many_e += "\xC3\xA9";  // é
    std::string first_200_e;
    for (int i = 0; i < 200; ++i) first_200_e += "\xC3\xA9";
    // Prefix and verdict word match in any case, but the reason keeps its own. Dashes, colons and
    // blanks between word and reason are dropped, as are blanks at the end: "yes:-\t done  "
    // leaves "done". If nothing but separators follows the word, the verdict turns inconclusive,
    // even for a yes.
    const std::vector<Case> cases = {
        {"Verdict: YES - all tests pass", EvaluatorVerdict::met("all tests pass")},
        {"verdict: no Two tests still fail.", EvaluatorVerdict::not_met("Two tests still fail.")},
        {"Verdict: unknown \xE2\x80\x94 the build result is missing",
         EvaluatorVerdict::inconclusive("the build result is missing")},
        {"VERDICT: Unknown:the log lacks it", EvaluatorVerdict::inconclusive("the log lacks it")},
        {"Verdict: yes:-\t done  ", EvaluatorVerdict::met("done")},
        {"  Verdict: no failing\r\n\r\n   \n\t\n", EvaluatorVerdict::not_met("failing")},
        {"thinking...\nVerdict: yes ok", EvaluatorVerdict::met("ok")},
        // The verdict word must end where the prefix ends.
        {"verdict:yes", EvaluatorVerdict::inconclusive("evaluator returned malformed verdict line: verdict:yes")},
        {"Verdict: nope, not yet",
         EvaluatorVerdict::inconclusive("evaluator returned malformed verdict line: Verdict: nope, not yet")},
        {"Verdict: yesterday it passed",
         EvaluatorVerdict::inconclusive("evaluator returned malformed verdict line: Verdict: yesterday it passed")},
        // Prose after the verdict line wins over it.
        {"Verdict: yes all good\nLet me know if you need more.",
         EvaluatorVerdict::inconclusive("evaluator returned malformed verdict line: Let me know if you need more.")},
        {"Verdict: unknown", EvaluatorVerdict::inconclusive("evaluator verdict has no supporting reason")},
        {"Verdict: yes \xE2\x80\x94 - :", EvaluatorVerdict::inconclusive("evaluator verdict has no supporting reason")},
        {"", EvaluatorVerdict::inconclusive("evaluator returned an empty response (no verdict line)")},
        {" \n\t\r\n", EvaluatorVerdict::inconclusive("evaluator returned an empty response (no verdict line)")},
        {long_line, EvaluatorVerdict::inconclusive("evaluator returned malformed verdict line: " + long_line.substr(0, 200))},
        {many_e, EvaluatorVerdict::inconclusive("evaluator returned malformed verdict line: " + first_200_e)},
    };
    // The whole verdict is compared, so a right kind with a wrong reason fails too. The response
    // is printed to tell which row failed.
    for (const Case& c : cases) EXPECT_EQ(controllers::parse_verdict(c.response), c.expected) << c.response;
}

// This predicate is narrower than an inconclusive verdict. parse_verdict also answers inconclusive
// for malformed lines and for a verdict without a reason, and neither of those may count as an
// unknown here.
TEST(GoalEvaluator, OnlyAnUnknownLineWithAReasonAsksForMoreEvidence) {
    EXPECT_TRUE(controllers::is_unknown_with_reason("Verdict: unknown the build log is missing"));
    // The last line decides, so the earlier yes is ignored. The final newline adds no line of its
    // own, and the word matches in capitals.
    EXPECT_TRUE(controllers::is_unknown_with_reason("Verdict: yes earlier\nverdict: UNKNOWN - no receipt\n"));
    EXPECT_FALSE(controllers::is_unknown_with_reason("Verdict: unknown"));
    EXPECT_FALSE(controllers::is_unknown_with_reason("Verdict: unknownish thing"));
    // The prose below becomes the last line, so the unknown above it no longer counts.
    EXPECT_FALSE(controllers::is_unknown_with_reason("Verdict: unknown no receipt\nmore prose"));
    EXPECT_FALSE(controllers::is_unknown_with_reason("Verdict: no not yet"));
}

// Builds an error from the parts that the retry decision reads. The delay is in milliseconds here
// but in seconds in the verdict, and an empty code means that the provider gave none.
kernel::provider::ProviderError evaluator_provider_failure(std::optional<std::uint16_t> status, bool retryable, std::string code,
                                                 std::optional<std::uint64_t> retry_after_ms) {
    kernel::provider::ProviderError e;
    e.http_status = status;
    e.retryable = retryable;
    e.code = std::move(code);
    e.retry_after_ms = retry_after_ms;
    e.message = "upstream said no";
    return e;
}

// The provider's own retryable flag is needed but not enough: a 400 that claims to be retryable
// still ends as Error, and so does a 429 that names no delay.
TEST(GoalEvaluator, ProviderFailuresAreRetriedOnlyWhenALaterAttemptCanSucceed) {
    struct Case {
        const char* name;
        kernel::provider::ProviderError error;
        VerdictKind kind;
        std::optional<std::uint64_t> retry_after_secs;
    };
    // Delays are rounded up to whole seconds, so 1'500 ms becomes 2 and a retry does not come too
    // early. The code can overrule a status that would be retried: a plain 503 is retried, one
    // with "Quota_Exceeded" is not. Codes are matched without regard to case, as
    // "invalid_AUTH_token" shows, while "bad_gateway" leaves the 502 retryable.
    const std::vector<Case> cases = {
        {"429 without retry-after", evaluator_provider_failure(429, true, "", std::nullopt), VerdictKind::Error, std::nullopt},
        {"429 with retry-after", evaluator_provider_failure(429, true, "rate_limited", 7'000), VerdictKind::RetryableError, 7},
        {"retry-after rounds up", evaluator_provider_failure(429, true, "", 1'500), VerdictKind::RetryableError, 2},
        {"503 quota", evaluator_provider_failure(503, true, "Quota_Exceeded", std::nullopt), VerdictKind::Error, std::nullopt},
        {"503 plain", evaluator_provider_failure(503, true, "", std::nullopt), VerdictKind::RetryableError, std::nullopt},
        {"408", evaluator_provider_failure(408, true, "", std::nullopt), VerdictKind::RetryableError, std::nullopt},
        {"500 not retryable", evaluator_provider_failure(500, false, "", std::nullopt), VerdictKind::Error, std::nullopt},
        {"400 retryable", evaluator_provider_failure(400, true, "", std::nullopt), VerdictKind::Error, std::nullopt},
        {"no status", evaluator_provider_failure(std::nullopt, true, "", std::nullopt), VerdictKind::RetryableError, std::nullopt},
        {"auth code", evaluator_provider_failure(std::nullopt, true, "invalid_AUTH_token", std::nullopt), VerdictKind::Error,
         std::nullopt},
        {"context code", evaluator_provider_failure(502, true, "context_length_exceeded", std::nullopt), VerdictKind::Error,
         std::nullopt},
        {"missing model", evaluator_provider_failure(500, true, "model_not_found", std::nullopt), VerdictKind::Error, std::nullopt},
        {"harmless code", evaluator_provider_failure(502, true, "bad_gateway", std::nullopt), VerdictKind::RetryableError,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const EvaluatorVerdict v = controllers::verdict_from_provider_error(c.error);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        EXPECT_EQ(v.retry_after_secs, c.retry_after_secs) << c.name;
        // The predicate and the verdict must agree in each row, or a caller that asks one would
        // retry what the other calls final.
        EXPECT_EQ(controllers::is_retryable_evaluator_error(c.error), c.kind == VerdictKind::RetryableError) << c.name;
    }
}

// The text is compared to the letter, so field order, spacing and escapes are all fixed. Quotes
// inside the message get a backslash, and the 2'000 ms delay appears as Some(2) seconds.
TEST(GoalEvaluator, AProviderFailureNamesTheTypeAndItsFiveFields) {
    kernel::provider::ProviderError e = evaluator_provider_failure(429, true, "rate_limit", 2'000);
    e.message = "slow \"down\"";
    EXPECT_EQ(controllers::verdict_from_provider_error(e).text,
              "evaluator provider error: ProviderError { retryable: true, message: \"slow \\\"down\\\"\", "
              "http_status: Some(429), code: Some(\"rate_limit\"), retry_after_secs: Some(2) }");
    // Absent values are written as None. The empty code counts as absent too and does not appear
    // as an empty string in Some.
    EXPECT_EQ(controllers::render_provider_error(evaluator_provider_failure(std::nullopt, false, "", std::nullopt)),
              "ProviderError { retryable: false, message: \"upstream said no\", http_status: None, code: None, "
              "retry_after_secs: None }");
}

TEST(GoalEvaluator, EveryOutcomeMapsToOneRuntimeVerdictTag) {
    struct Case {
        EvaluatorVerdict verdict;
        bool expanded;
        bool exhausted;
        GoalVerdictTag tag;
        std::uint64_t retry_after_secs;
    };
    // The two failure kinds spread over three tags. A retryable failure is Error without a delay
    // and ErrorRetryAfter with one, while a final error becomes Failed. Both inconclusive rows
    // give Insufficient, whatever the evidence flags say. Where no delay exists, the seconds are
    // 0.
    const std::vector<Case> cases = {
        {EvaluatorVerdict::met("done"), false, false, GoalVerdictTag::Met, 0},
        {EvaluatorVerdict::not_met("two fail"), true, false, GoalVerdictTag::NotMet, 0},
        {EvaluatorVerdict::inconclusive("no build log"), true, true, GoalVerdictTag::Insufficient, 0},
        {EvaluatorVerdict::inconclusive("malformed"), false, false, GoalVerdictTag::Insufficient, 0},
        {EvaluatorVerdict::retryable(std::nullopt, "timed out"), false, false, GoalVerdictTag::Error, 0},
        {EvaluatorVerdict::retryable(30, "busy"), true, false, GoalVerdictTag::ErrorRetryAfter, 30},
        {EvaluatorVerdict::error("quota"), false, false, GoalVerdictTag::Failed, 0},
    };
    for (const Case& c : cases) {
        EvaluatorOutcome outcome;
        outcome.verdict = c.verdict;
        // Three different numbers, so that a swap of generation, goal id and epoch shows up in the
        // comparison below.
        outcome.ticket = {4, 9, 17};
        outcome.attempts = 2;
        outcome.usage = kernel::TokenUsage{100, 7, 3};
        outcome.evidence_expanded = c.expanded;
        outcome.evidence_exhausted = c.exhausted;
        const GoalVerdict v = goal_verdict(outcome);
        EXPECT_EQ(v.tag, c.tag) << c.verdict.text;
        EXPECT_EQ(v.text, c.verdict.text);
        EXPECT_EQ(v.retry_after_secs, c.retry_after_secs) << c.verdict.text;
        // The two evidence flags arrive as 1 or 0 in separate fields. The not_met row, expanded
        // but not exhausted, would fail if they were swapped.
        EXPECT_EQ(v.evaluator_flag, c.expanded ? 1 : 0) << c.verdict.text;
        EXPECT_EQ(v.bounded_evidence, c.exhausted ? 1 : 0) << c.verdict.text;
        EXPECT_EQ((std::array<std::uint64_t, 3>{v.generation, v.goal_id, v.goal_epoch}), outcome.ticket);
        EXPECT_EQ(v.attempts, 2U);
        EXPECT_EQ(v.usage, outcome.usage);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
