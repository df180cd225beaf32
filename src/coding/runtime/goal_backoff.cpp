// The goal recovery back-off, built once for provider and evaluator recovery.
#include "coding/runtime/goal_backoff.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

namespace quorvel::coding::runtime {

namespace {

// Plans when a goal may retry after a provider or evaluator failure, and when it must give up.
// `schedule_recovery` picks the episode for the kind of failure, and `next_attempt` grants short
// retries with growing delays, then, for the provider only, long waits at a fixed interval.
// Episodes live in the goal and carry their counters and start times from one failure to the next.
// A granted wait must also end before the goal's deadline, and only then is it written into the
// goal. These limits are upper bounds: settings can lower them but not raise them.
constexpr std::uint64_t kLongestStepSecs = 3'600;
constexpr std::uint64_t kLongestWindowSecs = 86'400;
constexpr std::uint32_t kEvaluatorAttemptCap = 10;
constexpr std::uint32_t kProviderAttemptCap = 100;
constexpr std::uint32_t kLongWaitAttemptCap = 100;
constexpr std::uint64_t kShortestLongWaitSecs = 60;

std::uint32_t backoff_add_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// Compares before adding, so the sum stops at the largest value instead of wrapping to a small
// count.
std::uint32_t add_saturating32(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Whether a wait of `secs` ends strictly before the window of `limit_secs` opened at `since`.
bool ends_within_window(std::uint64_t secs, std::uint64_t limit_secs, Clock::MonoTime since, Clock::MonoTime now) {
    // A server's wait can be any size: one no shorter than the window never fits, and is kept out of
    // the clock arithmetic below, where it would wrap into a short wait.
    if (secs >= limit_secs) return false;
    const auto window = std::chrono::seconds(static_cast<std::int64_t>(limit_secs));
    const auto used = now - since;
    if (used >= window) return false;
    // Strict on purpose: with a window of 100 seconds and 40 used, a wait of 59 fits and one of 60
    // does not.
    return std::chrono::seconds(static_cast<std::int64_t>(secs)) < window - used;
}

// Limits the factor to 80 to 100 percent whatever the function returns, and rounds up. A delay of
// 10 with factor 801 gives 9 seconds, and a delay of 1 never becomes 0.
std::uint64_t jittered_secs(std::uint64_t delay, std::uint32_t next, const BackoffJitter& jitter) {
    const std::uint64_t factor = std::clamp<std::uint32_t>(jitter(next), 800, 1'000);
    return (delay * factor + 999) / 1'000;
}

struct BackoffAttempt {
    bool granted = false;
    std::uint64_t secs = 0;
    std::uint32_t shown = 0;
    std::uint32_t shown_max = 0;
};

// The wait and the attempt shown; not granted when the episode gives up.
BackoffAttempt next_attempt(const GoalRecoverySettings& settings, GoalRecoveryEpisode& episode,
                                    GoalRecoveryKind kind, std::optional<std::uint64_t> hint, Clock::MonoTime now,
                                    const BackoffJitter& jitter) {
    const std::uint32_t limit = kind == GoalRecoveryKind::Evaluator
                                    ? std::min(settings.evaluator_max_attempts, kEvaluatorAttemptCap)
                                    : std::min(settings.max_attempts, kProviderAttemptCap);
    // Set by the first failure only, so the window covers the whole episode and does not start
    // again with each attempt.
    if (!episode.first_failure_at) episode.first_failure_at = now;
    const std::uint32_t next = backoff_add_one(episode.short_attempts);
    const std::uint64_t base = std::clamp<std::uint64_t>(settings.base_delay_secs, 1, kLongestStepSecs);
    // `base` is limited first, which keeps the lower bound here from exceeding the upper one, as
    // `std::clamp` requires.
    const std::uint64_t ceiling = std::clamp<std::uint64_t>(settings.max_delay_secs, base, kLongestStepSecs);
    // Doubles with each attempt up to the ceiling: base 5 and ceiling 60 give 5, 10, 20, 40, 60.
    // The shift stops at 16, so a high attempt number cannot overflow the value.
    const std::uint64_t delay = std::min(base << std::min<std::uint32_t>(next - 1, 16), ceiling);
    // The server's hint can lengthen the wait beyond the ceiling but never shorten it.
    std::uint64_t secs = std::max<std::uint64_t>(jittered_secs(delay, next, jitter), hint.value_or(0));
    secs = std::max<std::uint64_t>(secs, 1);

    // Once long waiting has begun there is no return to short retries. The counter moves only when
    // the attempt is granted.
    if (episode.short_attempts < limit && !episode.long_wait_started_at &&
        ends_within_window(secs, std::min(settings.max_elapsed_secs, kLongestWindowSecs), *episode.first_failure_at, now)) {
        episode.short_attempts = next;
        return BackoffAttempt{true, secs, next, limit};
    }

    // An attempt limit of 0 turns off long waits as well as short retries.
    if (limit == 0 || kind == GoalRecoveryKind::Evaluator || !settings.long_wait) return BackoffAttempt{false, secs, 0, 0};
    const config::GoalLongWaitConfig& long_wait = *settings.long_wait;
    const std::uint32_t long_limit = std::min(long_wait.max_attempts, kLongWaitAttemptCap);
    if (episode.long_attempts >= long_limit) return BackoffAttempt{false, secs, 0, 0};
    // Long waits get a window of their own, measured from here instead of from the first failure.
    // The start stays set even if the wait is refused below.
    if (!episode.long_wait_started_at) episode.long_wait_started_at = now;
    secs = std::max(std::clamp<std::uint64_t>(long_wait.interval_secs, kShortestLongWaitSecs, kLongestStepSecs),
                    hint.value_or(0));
    if (!ends_within_window(secs, std::min(long_wait.max_elapsed_secs, kLongestWindowSecs), *episode.long_wait_started_at, now))
        return BackoffAttempt{false, secs, 0, 0};
    // Shows both phases as one count: after 3 short and 1 long attempt, with a long limit of 10,
    // this is attempt 5 of 13. It is computed before the counter below rises, so the new attempt
    // is counted once.
    const BackoffAttempt attempt{true, secs, backoff_add_one(add_saturating32(episode.short_attempts, episode.long_attempts)),
                          add_saturating32(episode.short_attempts, long_limit)};
    episode.long_attempts = backoff_add_one(episode.long_attempts);
    return attempt;
}

}  // namespace

// Yields 800 to 1000 inclusive. Each thread seeds its own engine once, so callers on different
// threads share no state.
BackoffJitter random_backoff_jitter() {
    return [](std::uint32_t) {
        thread_local std::mt19937_64 engine{std::random_device{}()};
        return static_cast<std::uint32_t>(800 + engine() % 201);
    };
}

namespace goal {

RecoverySchedule schedule_recovery(GoalController& goal, GoalRecoveryKind kind, std::optional<std::uint64_t> retry_after_secs,
                                   Clock::MonoTime now, const BackoffJitter& jitter) {
    GoalRecoveryEpisode& episode = kind == GoalRecoveryKind::Evaluator ? goal.evaluator_episode : goal.provider_episode;
    const BackoffAttempt attempt = next_attempt(goal.recovery_settings, episode, kind, retry_after_secs, now, jitter);
    if (!attempt.granted) return {attempt.secs, false};
    const auto wait = std::chrono::seconds(static_cast<std::int64_t>(attempt.secs));
    // A wait that ends exactly at the deadline is refused too, since no time would be left for the
    // retry. The attempt has already been counted in the episode by then.
    if (goal.deadline && *goal.deadline - now <= wait) return {attempt.secs, false};

    // Kept across the reset so that a recovery wait does not change which evidence the next
    // evaluation uses. The reset must come before the fields of the new wait are written.
    const bool expand_evidence_next = goal.expand_evidence_next;
    reset_recovery(goal, now);
    goal.expand_evidence_next = expand_evidence_next;
    goal.last_reason = std::string("recovering ") + (kind == GoalRecoveryKind::Evaluator ? "Evaluator" : "Provider") +
                       ": attempt " + std::to_string(attempt.shown) + "/" + std::to_string(attempt.shown_max) +
                       ", retry in " + std::to_string(attempt.secs) + "s";
    goal.waiting_since = now;
    goal.retry_at = now + wait;
    goal.retry_delay_secs = attempt.secs;
    goal.recovery_attempt = attempt.shown;
    goal.recovery_max_attempts = attempt.shown_max;
    goal.recovery_kind = kind;
    return {attempt.secs, true};
}

// The counterpart of `ends_within_window` without a planned wait. It measures the long window once
// that phase has begun, otherwise the one from the first failure. With no recorded start, or with
// long waits no longer configured, the time counts as spent.
bool recovery_time_spent(const GoalController& goal, GoalRecoveryKind kind, Clock::MonoTime now) {
    const GoalRecoveryEpisode& episode = kind == GoalRecoveryKind::Evaluator ? goal.evaluator_episode : goal.provider_episode;
    const GoalRecoverySettings& settings = goal.recovery_settings;
    std::optional<Clock::MonoTime> since = episode.first_failure_at;
    std::uint64_t limit_secs = std::min(settings.max_elapsed_secs, kLongestWindowSecs);
    if (episode.long_wait_started_at) {
        if (!settings.long_wait) return true;
        since = episode.long_wait_started_at;
        limit_secs = std::min(settings.long_wait->max_elapsed_secs, kLongestWindowSecs);
    }
    if (!since) return true;
    return now - *since >= std::chrono::seconds(static_cast<std::int64_t>(limit_secs));
}

// Pauses the goal without discarding it: it becomes inactive, while `retained` and
// `recovery_context_pending` record that it can be taken up again. The reset comes first so that
// the reason and flags set here are the final values.
void retain(GoalController& goal, std::string reason, Clock::MonoTime now) {
    reset_recovery(goal, now);
    goal.active = false;
    goal.phase = GoalPhase::PausedAtCap;
    goal.outcome = static_cast<std::uint8_t>(GoalOutcome::Stopped);
    goal.last_reason = std::move(reason);
    goal.recovery_context_pending = true;
    goal.retained = true;
}

}  // namespace goal

}  // namespace quorvel::coding::runtime
