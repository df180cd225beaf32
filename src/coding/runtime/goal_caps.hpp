// The checks before a goal's next continuation: its round and time budgets, the text shown when it
// pauses at one, and the background jobs the model asked to wait for.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "coding/runtime/goal_state.hpp"

namespace quorvel::coding::runtime {

inline constexpr std::string_view kRoundLimitLabel = "round limit";
inline constexpr std::string_view kTimeLimitLabel = "time limit";

namespace goal {

// "round limit" once the rounds reached the round budget (tested first), else "time limit" once
// `now` reached the deadline, else none.
std::optional<std::string_view> cap_reached(const GoalController& goal, Clock::MonoTime now);

// The pause text for a budget label (stored as the goal's last reason).
std::string cap_pause_text(std::string_view label, bool has_round_budget, std::uint32_t budget);
// The same for `goal`'s own round budget.
std::string cap_pause_text(const GoalController& goal, std::string_view label);

// True while one of the jobs is still in the process-wide background-job registry.
bool requested_jobs_running(const std::set<std::string>& job_ids);

}  // namespace goal

}  // namespace quorvel::coding::runtime
