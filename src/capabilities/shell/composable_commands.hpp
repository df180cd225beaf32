// The strict reading of a Bash command line that allow rules rely on: only a small whitelist of
// syntax, every simple command listed, and the loops and functions it cannot vouch for refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/shell/syntax_tree.hpp"

namespace quorvel::capabilities::shell::permission_rules {

inline constexpr std::size_t kMaxForValues = 64;

// The canonical texts of the simple commands in source order; none when the line uses anything
// outside the whitelist (expansions, substitutions, unsafe redirects, builtins that change the
// shell, background jobs) or does not parse.
std::optional<std::vector<std::string>> parse_composable_commands(std::string_view command);
std::optional<std::vector<std::string>> parse_composable_commands(const bash_syntax::SyntaxTree& tree);

// Loops other than a short numeric `for`, functions, and directory changes inside a loop.
bool has_ineligible_structure(std::string_view command);
bool has_ineligible_structure(const bash_syntax::SyntaxTree& tree);

// The commands an allow rule may grant one by one; none when the line is absent, not strictly
// readable or of an ineligible structure.
std::optional<std::vector<std::string>> grantable_commands(const std::optional<std::string_view>& command);
std::optional<std::vector<std::string>> grantable_commands(const bash_syntax::SyntaxTree& tree);

}  // namespace quorvel::capabilities::shell::permission_rules
