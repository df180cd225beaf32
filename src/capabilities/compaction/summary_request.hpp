// The anchored-summary request: prompts built from a message range, the model's answer read back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "capabilities/provider/provider.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::compaction {

// The text of the last anchored summary in messages[from, to) without marker and reference note;
// none when there is none or it is blank.
std::optional<std::string> previous_summary(const std::vector<kernel::Message>& messages, std::size_t from,
                                            std::size_t to);
// One line per message of the range that is not an anchored summary, tool results cut to about
// 2,000 characters.
std::string summary_transcript(const std::vector<kernel::Message>& messages, std::size_t from, std::size_t to);

std::string summary_system_prompt();
std::string summary_user_prompt(const std::vector<kernel::Message>& messages, std::size_t from, std::size_t to,
                                const std::optional<std::string>& focus);

// The full summary message text (marker, reference note, summary) from the model's raw answer;
// none when nothing is left once marker and note are stripped.
std::optional<std::string> anchored_summary_text(std::string_view answer);

enum class SummaryFailure { NoClient, Failed, TimedOut };
struct SummaryResult {
    std::optional<std::string> summary;  // the full message text
    SummaryFailure failure = SummaryFailure::Failed;
};

// Asks `model` for the summary of messages[from, to), bounded by 180 seconds on `clock`.
async::Task<SummaryResult> request_summary(provider::ProviderPtr model, Clock& clock,
                                           const std::vector<kernel::Message>& messages, std::size_t from,
                                           std::size_t to, std::optional<std::string> focus);

}  // namespace quorvel::capabilities::compaction
