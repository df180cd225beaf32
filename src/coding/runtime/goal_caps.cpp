// Goal budgets and the texts of a pause at one.
#include "coding/runtime/goal_caps.hpp"

#include "capabilities/shell/job_registry.hpp"

namespace quorvel::coding::runtime::goal {

// An unset budget is skipped, so a goal with neither runs on. The round test is inclusive: with
// `max_rounds` 5, round 4 passes and round 5 answers the round limit.
std::optional<std::string_view> cap_reached(const GoalController& goal, Clock::MonoTime now) {
    if (goal.max_rounds && goal.round >= *goal.max_rounds) return kRoundLimitLabel;
    if (goal.deadline && now >= *goal.deadline) return kTimeLimitLabel;
    return std::nullopt;
}

std::string cap_pause_text(std::string_view label, bool has_round_budget, std::uint32_t budget) {
    if (label == kRoundLimitLabel) {
        if (has_round_budget) return "已达轮数预算（" + std::to_string(budget) + " 轮）· 继续对话即推进";
        return "已达轮数预算 · 继续对话即推进";
    }
    if (label == kTimeLimitLabel) return "已达时间上限 · 继续对话即推进";
    return "已停止（" + std::string(label) + "）· 继续对话即推进";
}

// The 0 for a missing budget is not shown: `has_round_budget` is false then, which picks the text
// without a number.
std::string cap_pause_text(const GoalController& goal, std::string_view label) {
    return cap_pause_text(label, goal.max_rounds.has_value(), goal.max_rounds.value_or(0));
}

bool requested_jobs_running(const std::set<std::string>& job_ids) {
    if (job_ids.empty()) return false;
    namespace jobs = capabilities::shell::bash_jobs;
    jobs::ensure_registry();
    for (const std::string& id : job_ids) {
        // The lock is taken anew for each id and released before the next, so the answer is a
        // snapshot across several moments.
        auto registry = jobs::lock_registry();
        if (registry->contains(id)) return true;
    }
    return false;
}

}  // namespace quorvel::coding::runtime::goal
