// Small helpers the shell tools share: git credential failures, the tail-line count, commands
// whose status a pipeline or wrapper masks, the notes added to answers and the approval key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::capabilities::shell::background {

inline constexpr std::uint64_t kMaxTailLines = 2000;

// Some line is git refusing to prompt for an http(s) remote's credentials.
bool is_git_credential_failure(std::string_view text);

// None when no count was asked for; an invalid-input error carrying the text the tool answers.
Result<std::optional<std::uint64_t>> check_tail_lines(std::optional<std::uint64_t> requested, bool has_store);

// The command's own exit status may hide that of a build, test or install it ran.
bool is_wrapped_command(std::string_view command);

void append_wrapped_status_note(std::string& output, bool has_store);

// Only for a final non-zero exit after git reported a credential failure.
void append_git_credential_hint(std::string& text, bool final_nonzero, std::optional<int> exit_code,
                                bool credential_failure);

// Every call is keyed on its normalised command, so remembering one approval never approves
// another command.
std::string command_approval_key(std::string_view command);

}  // namespace quorvel::capabilities::shell::background
