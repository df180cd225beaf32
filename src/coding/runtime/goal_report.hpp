// The goal run report (tag 45): a text summary of the current or last goal.
#pragma once

#include <string>

#include "coding/runtime/goal_state.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;
namespace command {
struct GoalReport;
}

inline constexpr std::string_view kNoGoalReport = "当前会话没有目标运行报告。";

namespace goal_report {

std::string report_text(const GoalProgress& progress);

// The checkpoint's failure text when it has one; else the live goal's report, or the last
// finished goal's, or `GoalUnavailable` "当前会话没有目标运行报告。".
void answer(RuntimeState& state, command::GoalReport& request);

}  // namespace goal_report

}  // namespace quorvel::coding::runtime
