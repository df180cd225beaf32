// Which shell calls a restriction the person stated forbids: the class of one simple command
// (build, test, script) and the verdict on one whole call.
#pragma once

#include <cstdint>
#include <string_view>

#include "capabilities/shell/shell_commands.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::policy_rows {

// Class bits of one simple command; the same values as the restriction bits they meet.
namespace command_class_bits {
inline constexpr std::uint8_t kBuild = 1;
inline constexpr std::uint8_t kTest = 2;
inline constexpr std::uint8_t kScript = 4;
}  // namespace command_class_bits

// The union of the class bits of one simple command ('./gradlew test' is script, build and test).
std::uint8_t command_class(const capabilities::shell::permission_rules::SimpleCommand& command);

// The shell tools whose `command` argument the restriction judges: both shells, run now or as a
// background job, since any of them runs what "do not run any command" forbids.
bool is_judged_shell_tool(std::string_view tool);

// Whether `restriction` refuses the call. Other tools always pass; a shell call passes when no
// simple command of its `command` is forbidden, and is refused when the command cannot be split
// while any restriction holds.
bool restriction_refuses(const kernel::ToolCall& call, std::uint8_t restriction);

}  // namespace quorvel::coding::policy_rows
