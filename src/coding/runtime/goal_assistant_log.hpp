// The assistant log: the bounded account of the assistant's recent work that the goal evaluator
// judges (latest report, a few labelled tool receipts, edited paths, the previous verdict and the
// last compaction summary), and the slot the runtime keeps it in.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

inline constexpr std::size_t kAssistantLogChars = 6000;

namespace controllers {

std::string build_assistant_log(std::span<const kernel::Message> messages,
                                const std::optional<std::string>& previous_verdict);

// Texts in characters (Unicode scalars). `excerpt` keeps a head (a third, or three quarters when
// head-heavy) and a tail around "\n[...]\n"; `cut_text` keeps the first `max_chars` and appends
// "\n[truncated]".
std::string excerpt(std::string_view text, std::size_t max_chars, bool head_heavy = false);
std::string cut_text(std::string_view text, std::size_t max_chars);

}  // namespace controllers

// Keeps the trimmed text cut to 6,000 characters; an empty trimmed text clears the slot.
void store_assistant_log(std::string& slot, std::string_view text);

namespace goal {

// The runtime's names for the same two operations.
inline std::string evidence_report(std::span<const kernel::Message> messages,
                                   const std::optional<std::string>& previous_verdict) {
    return controllers::build_assistant_log(messages, previous_verdict);
}
inline void store_report(std::string& slot, std::string_view report) { store_assistant_log(slot, report); }

}  // namespace goal

}  // namespace quorvel::coding::runtime
