// `/goal`: hands the runtime a condition to work towards and steers the run (stop, pause, recheck,
// report, its open questions). The command only parses and routes; the goal lives in the runtime.
#pragma once

#include <memory>
#include <string_view>

#include "coding/runtime/runtime_control.hpp"
#include "harness/commands.hpp"

namespace quorvel::coding::host_rows {

// The words `/goal` and `/loop` share, compared exactly with the whole trimmed argument.
bool is_help_word(std::string_view argument);
bool is_status_word(std::string_view argument);
bool is_stop_word(std::string_view argument);

inline constexpr std::string_view kGoalHelp =
    "/goal <要达成的条件> —— 自己干到它成立为止。\n"
    "/goal stop(或 off/clear/cancel/reset/none)—— 收工。\n"
    "/goal pause —— 先搁着,接着说话就继续。\n"
    "/goal recheck —— 只重新评估已完成的工作。\n"
    "/goal report —— 查看运行报告。\n"
    "/goal questions —— 查看待答问题。\n"
    "/goal answer <ID> <回答> —— 回复待答问题。\n"
    "干到哪一轮了,状态行一直在说。";
inline constexpr std::string_view kGoalNeedsCondition = "要一个条件:达成什么才算完。";
inline constexpr std::string_view kGoalStatus = "干到哪一轮了,状态行一直在说。要收工就 `/goal stop`。";
inline constexpr std::string_view kGoalStopped = "目标停了。";
inline constexpr std::string_view kGoalRechecking = "正在仅重新评估，不会重跑主任务。";
inline constexpr std::string_view kNoPendingQuestions = "没有待答问题。";
inline constexpr std::string_view kQuestionContentUnavailable = "问题内容不可用，请查看会话记录。";
inline constexpr std::string_view kGoalAnswerUsage = "用法：/goal answer <问题 ID> <回答>";
inline constexpr std::string_view kInvalidQuestionId = "问题 ID 无效";
inline constexpr std::string_view kEmptyAnswer = "回答不能为空";
inline constexpr std::string_view kAnswerHandedOver = "回答已交给原会话继续处理。";
inline constexpr std::string_view kGoalPaused = "目标先搁着,还可以接着干。";

harness::CommandHandle goal_command(std::shared_ptr<runtime::CodingCommandHost> host);

}  // namespace quorvel::coding::host_rows
