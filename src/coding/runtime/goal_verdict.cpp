// Reading the evaluator's verdict line, and mapping an evaluation outcome to the runtime's verdict.
#include "coding/runtime/goal_verdict.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::coding::runtime {

namespace {

// Accepted both as the end of the verdict word and as a separator before the reason, so "Verdict:
// yes — tests pass" yields "tests pass".
constexpr char32_t kVerdictEmDash = U'\u2014';
constexpr std::size_t kMalformedQuoteScalars = 200;

struct VerdictPrefix {
    std::string_view text;
    EvaluatorVerdict::Kind kind;
};
// The texts must stay lower case with exactly one space after the colon: only ASCII case is
// ignored, so "VERDICT: Yes" matches but "Verdict:yes" does not.
constexpr std::array<VerdictPrefix, 3> kVerdictPrefixes = {{
    {"verdict: yes", EvaluatorVerdict::Kind::Met},
    {"verdict: no", EvaluatorVerdict::Kind::NotMet},
    {"verdict: unknown", EvaluatorVerdict::Kind::Inconclusive},
}};

bool is_reason_separator(char32_t c) { return c == U':' || c == U' ' || c == U'\t' || c == U'-' || c == kVerdictEmDash; }

// The character right after a prefix may end the verdict word: absent, white space, '-', ':' or an em dash.
bool ends_verdict_word(std::string_view after) {
    // A bare verdict word still matches here; parse_verdict then turns it down for its missing
    // reason. Without this whole-word check "verdict: nothing failed" would be read as "no".
    if (after.empty()) return true;
    const char32_t c = utf8::decode(after).scalar;
    return text::is_unicode_space(c) || c == U'-' || c == U':' || c == kVerdictEmDash;
}

std::string_view strip_reason_separators(std::string_view text) {
    // Removes a whole run of separators, so ": - done" becomes "done". Bytes that do not decode
    // stop the loop and stay in the reason.
    while (!text.empty()) {
        const utf8::Decoded d = utf8::decode(text);
        if (!d.valid || !is_reason_separator(d.scalar)) break;
        text.remove_prefix(d.length);
    }
    return text;
}

// The last line whose trimmed text is not empty, trimmed; none when there is no such line.
std::optional<std::string_view> verdict_candidate_line(std::string_view response) {
    // Searches from the end, cutting off one blank line per pass. For "Verdict: yes ok\n\n" two
    // passes see empty lines and the third returns the verdict. The result is a view into the
    // caller's text and must not outlive it.
    while (!response.empty()) {
        const std::size_t start = response.rfind('\n');
        const std::string_view line = start == std::string_view::npos ? response : response.substr(start + 1);
        const std::string_view trimmed = text::trim(line);
        if (!trimmed.empty()) return trimmed;
        // No newline left means the first line was just checked; going on would keep the same text
        // and loop forever.
        if (start == std::string_view::npos) break;
        response = response.substr(0, start);
    }
    return std::nullopt;
}

// A null prefix means no match; the reason may be empty even when a prefix matched.
struct MatchedLine {
    const VerdictPrefix* prefix = nullptr;
    std::string_view reason;
};

MatchedLine match_verdict(std::string_view candidate) {
    for (const VerdictPrefix& prefix : kVerdictPrefixes) {
        if (candidate.size() < prefix.text.size()) continue;
        if (!text::ascii_iequals(candidate.substr(0, prefix.text.size()), prefix.text)) continue;
        const std::string_view after = candidate.substr(prefix.text.size());
        if (!ends_verdict_word(after)) continue;
        return {&prefix, text::trim(strip_reason_separators(after))};
    }
    return {};
}

}  // namespace

std::string_view verdict_label(EvaluatorVerdict::Kind kind) {
    switch (kind) {
        case EvaluatorVerdict::Kind::Met: return "met";
        case EvaluatorVerdict::Kind::NotMet: return "not_met";
        case EvaluatorVerdict::Kind::Inconclusive: return "inconclusive";
        case EvaluatorVerdict::Kind::RetryableError: return "retryable_error";
        case EvaluatorVerdict::Kind::Error: return "error";
    }
    return "error";
}

namespace controllers {

EvaluatorVerdict parse_verdict(std::string_view response) {
    const std::optional<std::string_view> candidate = verdict_candidate_line(response);
    if (!candidate) return EvaluatorVerdict::inconclusive("evaluator returned an empty response (no verdict line)");
    const MatchedLine matched = match_verdict(*candidate);
    if (matched.prefix == nullptr) {
        return EvaluatorVerdict::inconclusive("evaluator returned malformed verdict line: " +
                                              std::string(utf8::truncate_scalars(*candidate, kMalformedQuoteScalars)));
    }
    // A reason is required for every verdict, so a bare "Verdict: yes" cannot mark the goal as
    // met.
    if (matched.reason.empty()) return EvaluatorVerdict::inconclusive("evaluator verdict has no supporting reason");
    return EvaluatorVerdict{matched.prefix->kind, std::string(matched.reason), std::nullopt};
}

// parse_verdict also answers Inconclusive for empty, malformed and reasonless replies, so its kind
// alone cannot single out a real "unknown"; the line is therefore matched again here.
bool is_unknown_with_reason(std::string_view response) {
    const std::optional<std::string_view> candidate = verdict_candidate_line(response);
    if (!candidate) return false;
    const MatchedLine matched = match_verdict(*candidate);
    return matched.prefix != nullptr && matched.prefix->kind == EvaluatorVerdict::Kind::Inconclusive &&
           !matched.reason.empty();
}

}  // namespace controllers

GoalVerdict goal_verdict(EvaluatorOutcome outcome) {
    GoalVerdict out;
    switch (outcome.verdict.kind) {
        case EvaluatorVerdict::Kind::Met: out.tag = GoalVerdictTag::Met; break;
        case EvaluatorVerdict::Kind::NotMet: out.tag = GoalVerdictTag::NotMet; break;
        case EvaluatorVerdict::Kind::Inconclusive: out.tag = GoalVerdictTag::Insufficient; break;
        case EvaluatorVerdict::Kind::RetryableError:
            // Presence of the delay decides the tag, not its size: a delay of 0 still gives
            // ErrorRetryAfter.
            out.tag = outcome.verdict.retry_after_secs ? GoalVerdictTag::ErrorRetryAfter : GoalVerdictTag::Error;
            out.retry_after_secs = outcome.verdict.retry_after_secs.value_or(0);
            break;
        case EvaluatorVerdict::Kind::Error: out.tag = GoalVerdictTag::Failed; break;
    }
    out.text = std::move(outcome.verdict.text);
    // The ticket holds runtime epoch, goal serial and recovery generation, so `generation`
    // receives the runtime epoch and `goal_epoch` the recovery generation. Keep this order when
    // comparing them with the live goal.
    out.generation = outcome.ticket[0];
    out.goal_id = outcome.ticket[1];
    out.goal_epoch = outcome.ticket[2];
    out.attempts = outcome.attempts;
    out.evaluator_flag = outcome.evidence_expanded ? 1 : 0;
    out.bounded_evidence = outcome.evidence_exhausted ? 1 : 0;
    out.usage = outcome.usage;
    return out;
}

namespace goal {

void record_verdict(GoalController& goal, const GoalVerdict& verdict) {
    // Assigned rather than accumulated: a verdict whose flag is 0 clears an earlier request for
    // expanded evidence.
    goal.expand_evidence_next = verdict.evaluator_flag != 0;
    // Three attempts add 2, one adds 0; the test for zero keeps the unsigned subtraction from
    // wrapping.
    const std::uint32_t more = verdict.attempts > 0 ? verdict.attempts - 1 : 0;
    constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
    // Compares before adding, so the counter stops at its maximum instead of wrapping to a small
    // number.
    goal.evaluator_attempts = goal.evaluator_attempts > kMost - more ? kMost : goal.evaluator_attempts + more;
    if (verdict.usage) add_usage(goal, verdict.usage->prompt, verdict.usage->completion, verdict.usage->cached);
}

}  // namespace goal

}  // namespace quorvel::coding::runtime
