// The conversation as the next-prompt suggestion shows it to a model: bounded JSON Lines records
// with secrets redacted and bulky values replaced by their size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::next_prompt_suggestion {

inline constexpr std::size_t kRecordBudget = 16'384;
inline constexpr std::size_t kMessageTextCap = 8'192;
inline constexpr std::size_t kToolResultCap = 1'024;
inline constexpr std::size_t kArgumentStringCap = 512;

// The selected records joined by "\n"; none when the conversation offers nothing to predict from
// (no finished assistant reply last, a broken call/result pairing, or no user record in budget).
std::optional<std::string> conversation_records(const std::vector<kernel::Message>& messages);

// At most `max` characters: the head, U+2026, the tail.
std::string truncate_middle(std::string_view text, std::size_t max);
// At most 8,192 characters: U+2026 and the last 8,191 when longer.
std::string keep_tail(std::string_view text);

// A tool call's arguments as shown: secrets redacted, bulky values replaced by their size, other
// keys dropped by name; as compact JSON.
std::string sanitised_arguments(std::string_view arguments);
// A tool result's text, trimmed and cut to 1,024 characters around the tool layer's truncation marker.
std::string shortened_tool_result(std::string_view text);

}  // namespace quorvel::coding::next_prompt_suggestion
