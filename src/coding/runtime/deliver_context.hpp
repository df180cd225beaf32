// The texts that travel with delivered input: the goal recovery context, the pending notes folded in
// front of the message, and the context text built from the sender's metadata.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::coding::runtime {

inline constexpr std::size_t kRecoveryGoalChars = 2000;
inline constexpr std::size_t kRecoveryProgressChars = 6000;

// The first `max_chars` characters followed by "\n[truncated]" when the text is longer; else the
// text unchanged.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Renames the recovery-data tags inside a text, so recorded text cannot close the block it sits in.
std::string neutralize_recovery_tags(std::string text);

// The context that resumes a paused goal from its recorded progress (none recorded is said so).
std::string goal_recovery_context(std::string_view goal_text, const std::optional<std::string>& progress);

// The notes joined by blank lines, then the text after one more blank line (the notes alone when
// the text is empty). `notes` is not empty.
std::string fold_pending_notes(const std::vector<std::string>& notes, std::string_view text);

// The recovery context and the referenced sessions' content, in that order, a blank line between.
std::optional<std::string> join_contexts(std::optional<std::string> recovery, std::optional<std::string> references);

// The context text of an input: the sender's metadata as a compact JSON object (a JSON object as
// given, anything else under "runtime_context"), with `recovery` under "recovery_context"; without
// metadata, `recovery` alone.
std::optional<std::string> input_context_text(const std::optional<std::string>& metadata,
                                              const std::optional<std::string>& recovery);

}  // namespace quorvel::coding::runtime
