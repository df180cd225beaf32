// The redaction every text gets before it enters one of the goal evaluator's data blocks.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::coding::runtime::controllers {

// The data-block boundaries the evaluator's framing uses.
inline constexpr std::string_view kGoalOpen = "<<<GOAL>>>";
inline constexpr std::string_view kGoalClose = "<<<END_GOAL>>>";
inline constexpr std::string_view kAssistantLogOpen = "<<<ASSISTANT_LOG>>>";
inline constexpr std::string_view kAssistantLogClose = "<<<END_ASSISTANT_LOG>>>";
inline constexpr std::string_view kUserDirectionsOpen = "<<<USER_DIRECTIONS>>>";
inline constexpr std::string_view kUserDirectionsClose = "<<<END_USER_DIRECTIONS>>>";

// Every boundary marker becomes "[redacted-boundary]" and every line that starts (after its
// leading white space) with "verdict:" in any letter case has that word replaced by
// "[redacted-verdict] ", so nothing inside a data block can close the block or pass for the
// evaluator's own verdict line. Lines end at "\n"; a "\r" before it is dropped.
std::string sanitize_evaluator_text(std::string_view text);

}  // namespace quorvel::coding::runtime::controllers

namespace quorvel::coding::runtime::goal_evaluator {

// The name the evaluator input documents use for the same redaction.
inline std::string sanitize(std::string_view text) { return controllers::sanitize_evaluator_text(text); }

}  // namespace quorvel::coding::runtime::goal_evaluator
