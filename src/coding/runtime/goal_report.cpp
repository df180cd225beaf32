// The goal run report.
#include "coding/runtime/goal_report.hpp"

#include "coding/runtime/goal_checkpoint_upkeep.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime::goal_report {

// Answers a report request with a text summary of one goal. answer picks the progress to describe,
// and report_text turns that snapshot into text without touching the runtime, so the figures are
// those of the moment the snapshot was taken. Each path through answer sends exactly one reply.
std::string report_text(const GoalProgress& progress) {
    std::string out = "目标：" + progress.condition;
    out += "\n\n状态：";
    out += goal_phase_name(progress.phase);
    if (progress.active) out += "（运行中）";
    out += "\n\n回合：" + std::to_string(progress.round);
    if (progress.max_rounds) out += "/" + std::to_string(*progress.max_rounds);
    out += " · 累计经过 " + std::to_string(progress.elapsed_secs) + " 秒";
    const GoalRunReport& report = progress.report;
    out += "\n工具调用：" + std::to_string(report.tool_calls) + " · tokens：" + std::to_string(report.tokens);
    out += "\n主任务恢复：" + std::to_string(report.provider_recoveries) + " 次 · 评估：" +
           std::to_string(report.evaluator_attempts) + " 次 · 已观测等待：" + std::to_string(report.waiting_secs) + " 秒";
    out += "\n原因：" + progress.last_reason.value_or("无");
    // The closing advice depends on whether the last round finished: only then is there completed
    // work that a recheck could evaluate without running the main task.
    out += progress.evaluation_ready
               ? "\n可用 /goal recheck 仅重新评估，不执行主任务。统计来自已保存检查点，中断前未保存的统计可能未计入。"
               : "\n续接前请核对未确认完成的操作。统计来自已保存检查点，中断前未保存的统计可能未计入。";
    return out;
}

void answer(RuntimeState& state, command::GoalReport& request) {
    // A checkpoint failure takes precedence even when a live goal could be reported.
    if (auto failure = goal_checkpoint::failure_error(state)) {
        (void)request.reply.send(std::move(*failure));
        return;
    }
    std::shared_ptr<const GoalProgress> progress = goal_checkpoint::live_goal_progress(state);
    // The shared pointer is copied in this one statement, so the text is built from the snapshot
    // after the lock has been released.
    if (!progress) progress = *state.ends.emitter.latest_goal_progress->lock();
    if (!progress) {
        (void)request.reply.send(RuntimeError::goal_unavailable(std::string(kNoGoalReport)));
        return;
    }
    (void)request.reply.send(report_text(*progress));
}

}  // namespace quorvel::coding::runtime::goal_report
