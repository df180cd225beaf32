// The not-met continuation text.
#include "coding/runtime/goal_continuation_prompt.hpp"

namespace quorvel::coding::runtime::controllers {

// Joins the evaluator's reason, the fixed instruction and the goal condition, in that order, so
// that the text closes with the goal itself.
std::string goal_not_met_prompt(std::string_view reason, std::string_view condition) {
    constexpr std::string_view kInstruction =
        "\n\nKeep working toward this goal autonomously. Do NOT ask the user questions or wait for input — make "
        "reasonable assumptions and proceed; when genuinely blocked, pick the most sensible option and "
        "continue.\n\nGoal:\n";
    std::string prompt = "Goal not yet met: ";
    prompt += reason;
    prompt += kInstruction;
    // The instruction ends in a newline, so this opening fence starts on its own line.
    prompt += "```\n";
    prompt += condition;
    prompt += "\n```";
    return prompt;
}

}  // namespace quorvel::coding::runtime::controllers
