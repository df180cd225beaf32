// Reading a Bash command line for rules: comments removed, the canonical text, the simple
// commands in source order, and whether its directory changes can be followed statically.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/shell/syntax_tree.hpp"

namespace quorvel::capabilities::shell::permission_rules {

struct SimpleCommand {
    std::string name;               // the command_name text as written
    std::vector<std::string> args;  // argument words as written, quotes kept

    bool operator==(const SimpleCommand&) const = default;
};

std::string strip_shell_comments(std::string_view command);
// Comments removed, words split at Unicode white space and joined with single spaces.
std::string normalize_command(std::string_view command);
// Every simple command anywhere in the line; none when the line does not parse, is not UTF-8 or
// nests so deep that its arguments would copy the text many times over.
// `Literal` keeps words and strings only; `All` also keeps expansions and substitutions (`$DIR`,
// `$(pwd)`, `$'x'`) as written, for texts that must not lose an argument bash will pass.
enum class ArgumentWords { Literal, All };
std::optional<std::vector<SimpleCommand>> parse_shell_commands(std::string_view command);
std::optional<std::vector<SimpleCommand>> parse_shell_commands(const bash_syntax::SyntaxTree& tree,
                                                               ArgumentWords words = ArgumentWords::Literal);
// Bash would end the command at a line feed that the grammar reads as part of it.
bool command_breaks_line(const bash_syntax::SyntaxTree& tree, TSNode command);
// Loops, functions, directory changes inside `for` loops or an unlistable `for` word list.
bool cd_untrackable(std::string_view command);
bool cd_untrackable(const bash_syntax::SyntaxTree& tree);

}  // namespace quorvel::capabilities::shell::permission_rules
