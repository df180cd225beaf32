// Questions answered from a command's Bash syntax tree: is it a read-only inspection that may run
// beside other calls, and can its exit status hide the status of a build it ran.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/shell/syntax_tree.hpp"

namespace quorvel::capabilities::shell::bash_syntax {

inline constexpr std::size_t kMaxBuildWalkNodes = 4096;
inline constexpr int kMaxMaskingDepth = 63;
inline constexpr std::size_t kMaxMaskingCommandBytes = 65536;

struct SimpleCommandRecord {
    std::string program;            // `program_name` of the static command word
    std::vector<std::string> args;  // argument words as written
};

bool is_read_only_command(std::string_view command);
bool is_read_only_command(const SyntaxTree& tree);
bool redirect_is_harmless(TSNode redirect, std::string_view source);
bool masks_exit_status(TSNode node, std::string_view source, bool pipefail, int depth);
// The whole-command masking check: false for over-long commands, parse failures and error trees.
bool command_masks_exit_status(std::string_view command);
bool command_masks_exit_status(const SyntaxTree& tree);
std::optional<SimpleCommandRecord> simple_command(TSNode node, std::string_view source);
bool runs_build_command(TSNode node, std::string_view source);
std::optional<std::string> static_word(std::string_view word);
std::string program_name(std::string_view word);

}  // namespace quorvel::capabilities::shell::bash_syntax
