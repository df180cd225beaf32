// The goal evaluator's verdict and outcome, the reading of its verdict line, and the one mapping
// from an outcome to the verdict the runtime acts on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coding/runtime/goal_state.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

// Correlation values of an evaluation or a recovery wake-up: the runtime's epoch, the goal's
// serial and its recovery generation, in that order. Copied unchanged from request to outcome.
using GoalTicket = std::array<std::uint64_t, 3>;

struct EvaluatorVerdict {
    enum class Kind : std::uint8_t { Met, NotMet, Inconclusive, RetryableError, Error };

    Kind kind = Kind::Error;
    // The evaluator's reason, or the diagnostic or error message.
    std::string text;
    // Only for RetryableError: the least wait before the retry.
    std::optional<std::uint64_t> retry_after_secs;

    static EvaluatorVerdict met(std::string reason) { return {Kind::Met, std::move(reason), std::nullopt}; }
    static EvaluatorVerdict not_met(std::string reason) { return {Kind::NotMet, std::move(reason), std::nullopt}; }
    static EvaluatorVerdict inconclusive(std::string reason) {
        return {Kind::Inconclusive, std::move(reason), std::nullopt};
    }
    static EvaluatorVerdict retryable(std::optional<std::uint64_t> after, std::string message) {
        return {Kind::RetryableError, std::move(message), after};
    }
    static EvaluatorVerdict error(std::string message) { return {Kind::Error, std::move(message), std::nullopt}; }

    bool operator==(const EvaluatorVerdict&) const = default;
};

// "met", "not_met", "inconclusive", "retryable_error", "error".
std::string_view verdict_label(EvaluatorVerdict::Kind kind);

// What one evaluation call returns; it never fails otherwise.
struct EvaluatorOutcome {
    EvaluatorVerdict verdict;
    // Tokens over all attempts (input = prompt, output = completion); absent when none was reported.
    std::optional<kernel::TokenUsage> usage;
    GoalTicket ticket{};
    std::uint32_t attempts = 0;
    // The supplemental evidence went into a request: asked for up front, or by the one retry.
    bool evidence_expanded = false;
    // An "unknown" verdict with a reason came back and no further evidence could be offered.
    bool evidence_exhausted = false;

    bool operator==(const EvaluatorOutcome&) const = default;
};

namespace controllers {

// Reads the last non-blank line of a reply as "Verdict: yes|no|unknown <reason>".
EvaluatorVerdict parse_verdict(std::string_view response);

// True when `response` ends in an "unknown" verdict line that carries a reason: the one verdict
// for which more evidence may help.
bool is_unknown_with_reason(std::string_view response);

}  // namespace controllers

// The verdict as the runtime's goal handling reads it, by tag.
enum class GoalVerdictTag : std::uint8_t {
    Error = 0,            // retry, no least delay
    ErrorRetryAfter = 1,  // retry after `retry_after_secs` at the least
    Met = 2,
    NotMet = 3,
    Insufficient = 4,
    Failed = 5,
};

struct GoalVerdict {
    GoalVerdictTag tag = GoalVerdictTag::Failed;
    std::string text;
    std::uint64_t retry_after_secs = 0;  // only for ErrorRetryAfter
    // The ticket's three values under the runtime's names.
    std::uint64_t generation = 0;
    std::uint64_t goal_id = 0;
    std::uint64_t goal_epoch = 0;
    std::uint32_t attempts = 0;
    // The evaluator flag byte: 1 when the evidence was expanded. Stored on the goal as
    // `expand_evidence_next` and kept across recovery resets, so a retried evaluation sends its
    // evidence up front instead of spending another attempt on the evidence retry.
    std::uint8_t evaluator_flag = 0;
    // 1 when the evidence given was already all there was (Insufficient is then final).
    std::uint8_t bounded_evidence = 0;
    std::optional<kernel::TokenUsage> usage;

    bool operator==(const GoalVerdict&) const = default;
};

// The one mapping: Met and NotMet to tags 2 and 3, Inconclusive to 4, RetryableError to 1 with a
// delay and 0 without, Error to 5; evidence_expanded is the flag byte, evidence_exhausted the
// bounded-evidence flag.
GoalVerdict goal_verdict(EvaluatorOutcome outcome);

namespace goal {

// What every current verdict leaves on the goal before it is acted on: its flag byte as
// `expand_evidence_next`, its attempts beyond the first (counted when the evaluation started) and
// its token usage.
void record_verdict(GoalController& goal, const GoalVerdict& verdict);

}  // namespace goal

}  // namespace quorvel::coding::runtime
