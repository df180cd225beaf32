// The `truncation-recovery` row's checks: a call whose arguments were cut, and a re-dumped reply.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "kernel/message.hpp"

namespace quorvel::harness::truncation {

inline constexpr std::string_view kContinuationPrompt =
    "Output limit hit — your last response was cut off before finishing. If the task is already complete, reply with "
    "a short summary and stop (no tool calls). Otherwise resume where you left off, writing the remaining content "
    "INCREMENTALLY to a file (append the next section with `edit_file`) rather than re-emitting it all in one "
    "response.";
inline constexpr std::string_view kCutCallText =
    "Tool call not executed: the response hit its output-token limit before the arguments finished streaming, so "
    "the recorded arguments are truncated and unsafe to run. Do NOT retry by re-emitting the same large payload — "
    "split the work into smaller calls (for write_file / edit_file: write the first chunk, then append the rest with "
    "successive edit_file calls).";
inline constexpr std::string_view kGiveUpNotice =
    "模型这次回复达到了长度上限，内容可能没写完。可以让它「继续」，会接着把剩下的部分补完。";

// Whether the text's JSON brackets and strings are closed: blank text is; a text that stops inside
// a string, leaves a bracket open or closes one before opening it ("][") is not.
bool json_balanced(std::string_view text);

// The index of the first of `calls` whose arguments are not balanced, counting the first as `from`.
std::optional<std::size_t> first_unbalanced(std::span<const kernel::ToolCall> calls, std::size_t from = 0);

// The second reply repeats the first: both at least 64 characters and their first 400 characters
// (leading white space left out) the same.
bool is_redump(std::string_view previous, std::string_view current);

}  // namespace quorvel::harness::truncation
