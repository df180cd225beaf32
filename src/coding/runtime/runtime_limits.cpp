// Reading the runtime's time-outs and caps from the environment.
#include "coding/runtime/runtime_limits.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "coding/runtime/round_cap_estimate.hpp"
#include "coding/runtime/runtime_env.hpp"

namespace quorvel::coding::runtime {

namespace runtime_limits_detail {

// A count of seconds too large for the duration type saturates instead of wrapping negative.
std::chrono::seconds seconds_saturated(std::uint64_t secs) {
    using Rep = std::chrono::seconds::rep;
    // The largest count is widened to unsigned so that the comparison happens before the cast
    // back; a value above it never reaches the signed type.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    return std::chrono::seconds(static_cast<Rep>(std::min(secs, kMax)));
}

}  // namespace runtime_limits_detail

std::chrono::milliseconds saturated_millis(std::chrono::seconds secs) {
    using Rep = std::chrono::milliseconds::rep;
    // Dividing first gives the most whole seconds that can be multiplied by 1000 without overflow;
    // with a 64-bit count that is 9223372036854775. Negative seconds become 0.
    constexpr Rep kMaxSecs = std::numeric_limits<Rep>::max() / 1000;
    return std::chrono::milliseconds(std::clamp<Rep>(secs.count(), 0, kMaxSecs) * 1000);
}

std::optional<ToolLoopThresholds> tool_loop_thresholds_from_env(const EnvSnapshot& env) {
    std::uint32_t stop = env_u32_or(env, kDefaultToolLoopStop, "QUORVEL_TOOL_LOOP_STOP_THRESHOLD");
    // Zero switches the guard off, whatever the warning variable holds.
    if (stop == 0) return std::nullopt;
    // A stop of 1 or 2 leaves no room for a warning of at least 2 below it, so the default of 5 is
    // used instead.
    if (stop < 3) stop = kDefaultToolLoopStop;
    std::uint32_t warning = stop == 3 ? 2 : 3;
    std::uint32_t wanted = env_u32_or(env, 0, "QUORVEL_TOOL_LOOP_WARNING_THRESHOLD");
    // With stop 5, a wanted 4 is taken, while 1 or 5 leaves the warning at 3. This check keeps the
    // warning below the stop.
    if (wanted >= 2 && wanted < stop) warning = wanted;
    return ToolLoopThresholds{warning, stop};
}

RuntimeConfig resolve_runtime_limits(RuntimeSettings settings, const EnvSnapshot& env) {
    RuntimeConfig out;
    std::uint64_t stream =
        env_positive_u64(env, "QUORVEL_STREAM_TIMEOUT_SECS").value_or(kDefaultStreamTimeoutSecs);
    // The fallback follows the stream time-out but is at least 600: a stream of 300 gives 600, one
    // of 900 gives 900. An explicit value is not raised to that minimum.
    std::uint64_t first_token = env_positive_u64(env, "QUORVEL_FIRST_TOKEN_TIMEOUT_SECS")
                                    .value_or(std::max(stream, kMinFirstTokenTimeoutSecs));
    out.stream_idle_timeout = runtime_limits_detail::seconds_saturated(stream);
    out.first_token_timeout = runtime_limits_detail::seconds_saturated(first_token);
    out.tool_loop_thresholds = tool_loop_thresholds_from_env(env);
    out.goal_max_rounds = env_u32_or(env, kDefaultGoalMaxRounds, "QUORVEL_GOAL_MAX_ROUNDS");
    out.goal_max_duration_secs = env_positive_u64(env, "QUORVEL_GOAL_MAX_DURATION_SECS").value_or(0);
    out.goal_rounds_pinned = round_cap::limit_pinned(env);
    // Read before `settings` is moved into the result below.
    if (settings.allow_bypass) out.interaction_timeout.reset();
    out.settings = std::move(settings);
    return out;
}

}  // namespace quorvel::coding::runtime
