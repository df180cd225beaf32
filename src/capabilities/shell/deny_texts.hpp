// The texts deny rules are matched against beyond a call's own arguments: every simple command of
// a Bash line (under the names bash would run), and every statement of a PowerShell line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/shell/syntax_tree.hpp"

namespace quorvel::capabilities::shell::permission_rules {

// Per simple command in source order: its name and every argument (expansions kept as written),
// normalised; also under its unquoted name (`\rm`, `'rm'`, `r""m` run rm) and that name's last path
// component; and after a prefix that runs the rest as a command (`env X=1 rm`, `sudo rm`, `time rm`).
// None when the lenient reader cannot split the line, a command's name is computed at run time, or
// the texts would outgrow 64 times the line.
std::optional<std::vector<std::string>> shell_deny_texts(const bash_syntax::SyntaxTree& tree);

// The Bash word with its quoting removed; none when it expands something ($, `, globs, braces;
// a leading "~" is kept as it is).
std::optional<std::string> unquoted_word(std::string_view word);

// The statements of a PowerShell line split at ";", "|", "&&", "||" and line feeds outside quotes,
// trimmed, blanks dropped.
std::vector<std::string> powershell_statements(std::string_view command);

}  // namespace quorvel::capabilities::shell::permission_rules
