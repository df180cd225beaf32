// The text that sends the main agent back to work after the evaluator found the goal unmet.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::coding::runtime {

namespace controllers {

// "Goal not yet met: <reason>", the keep-working instruction, then the condition in a fence.
std::string goal_not_met_prompt(std::string_view reason, std::string_view condition);

}  // namespace controllers

namespace goal {

// The runtime's name for the same text.
inline std::string continuation_prompt(std::string_view reason, std::string_view condition) {
    return controllers::goal_not_met_prompt(reason, condition);
}

}  // namespace goal

}  // namespace quorvel::coding::runtime
