// Which tool calls ran shell commands or verification runs, what a background poll reports, and
// the middle clip every evaluator document uses for long texts. Pure functions over plain strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::runtime::controllers {

inline constexpr std::string_view kClipMarker = "\n[omitted]\n";

// True exactly for "bash", "bash_start", "bash_poll", "shell" and "exec_command".
bool is_shell_tool(std::string_view name);

// A shell call that looks like a test, build, type check or lint run, judged from its command
// words or, failing that, from test-run markers in its output. A background start proves
// nothing yet; a poll counts once it reports an exit code.
bool is_verification_call(std::string_view tool_name, std::string_view arguments, std::string_view result_text);

// The code of the poll's first non-empty line when it reads "status: exited (code N)" with N a
// signed 32-bit decimal; later lines are never examined.
std::optional<std::int32_t> poll_exit_code(std::string_view poll_text);

// `text` unchanged within `max_bytes`, else its head and tail around "\n[omitted]\n", cut at
// character boundaries, within `max_bytes`. Limits under 32 bytes keep only a head.
std::string clip_middle(std::string_view text, std::size_t max_bytes);

}  // namespace quorvel::coding::runtime::controllers
