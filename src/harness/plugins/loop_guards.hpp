// The repeat fuse and the tool-loop guard: what they compare and the texts they add.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/message.hpp"
#include "kernel/tool_result.hpp"

namespace quorvel::harness::loop_guards {

inline constexpr std::string_view kNudgeText =
    "You have issued the SAME tool call with the SAME arguments several rounds in a row. Stop repeating it and "
    "change your approach. If you are trying to ask the user something, do not print it with a shell command — "
    "end your turn with a plain-text question. If the task is done, reply with a short summary and no tool calls. "
    "If you are blocked, say what you need.";

// The calls of a round, order and ids left out: "name\0arguments" texts sorted and joined by U+0001.
std::string round_signature(const std::vector<kernel::ToolCall>& calls);
// "name::arguments".
std::string call_signature(const kernel::ToolCall& call);

// A background job that is legitimately being polled: a successful `bash_poll` that waited at least a
// second (or did not say) and reports the job still running.
bool is_live_poll(const kernel::ToolCall& call, const kernel::ToolResult& result);

// Why an identical `todowrite` changed nothing, when its arguments say so.
std::optional<std::string> todowrite_reason(std::string_view arguments);

// The text the guard appends to the `count`-th identical result.
std::string guard_warning(const kernel::ToolCall& call, std::uint32_t count);
// The text that replaces the result at the stop.
std::string guard_stop_text(const kernel::ToolCall& call, std::uint32_t count);

}  // namespace quorvel::harness::loop_guards
