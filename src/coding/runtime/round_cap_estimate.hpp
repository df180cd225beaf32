// The goal's round cap estimated from the account's rate limits after the goal starts: 30% of the
// tightest call limit of a window up to five hours, sent back to the runtime as a round-cap command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "coding/parts/rate_limit_source.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

namespace round_cap {

inline constexpr std::string_view kMaxRoundsVariable = "QUORVEL_GOAL_MAX_ROUNDS";

// The variable holds an unsigned 32-bit decimal (trimmed, a leading "+" accepted): the configured
// round limit stands and no estimate runs. Unset or unreadable: the estimate runs.
bool limit_pinned(const EnvSnapshot& env);

// The cap the windows give; none when no window of 1 to 18,000 seconds has a call limit above 0.
std::optional<std::uint32_t> from_windows(const std::vector<parts::RateLimitWindow>& windows);

// The runtime parts' rate-limit source when it serves the runtime's provider; else none.

struct EstimateInput {
    std::shared_ptr<const parts::RateLimitSource> source;  // none: nothing is estimated
    std::shared_ptr<RuntimeCommandSender> sender;
    std::uint64_t generation = 0;
    std::uint64_t goal_id = 0;
    std::uint32_t round_limit = 0;  // the limit the goal started with
};

// Asks the windows (at most 3 seconds) and sends `SetGoalRoundCap` when the cap differs from the
// goal's limit. A failure, a time-out or no qualifying window sends nothing.
async::Task<void> estimate(EstimateInput input);

// Starts `estimate` as a detached task on the current asynchronous runtime.
void start(EstimateInput input);

}  // namespace round_cap

}  // namespace quorvel::coding::runtime
