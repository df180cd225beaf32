// Declarations of the command-line layer: arguments, argument groups and the command tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::cli {

enum class ArgKind { Flag, Option, Positional };

// Text values must be valid UTF-8; path values are taken as the bytes given.
enum class ValueType { Text, Path };

// What a shell completion script offers for a value.
enum class ValueHint { None, File, Dir };

// Judges one value; a returned text is the reason it is refused.
using ValueCheck = std::function<std::optional<std::string>(std::string_view value)>;

struct ArgSpec {
    std::string id;  // snake case; also the record field the value goes to
    ArgKind kind = ArgKind::Flag;
    std::string long_name;  // without the leading "--"; empty for none
    char short_name = 0;    // 0 for none
    std::string value_name;
    ValueType type = ValueType::Text;
    std::vector<std::string> possible_values;  // matched exactly, case included
    std::optional<std::string> default_value;  // filled in when absent; shown in help
    bool required = false;
    bool multiple_values = false;  // one occurrence takes every following plain value
    bool repeatable = false;       // may be given more than once; values accumulate
    bool global = false;           // also accepted after a subcommand
    bool hidden = false;
    ValueHint hint = ValueHint::None;
    std::vector<std::string> conflicts;     // ids of arguments or groups
    std::vector<std::string> requirements;  // ids of arguments or groups
    // Required when another argument was given with one of these values: (id, value) pairs.
    std::vector<std::pair<std::string, std::string>> required_if;
    std::string help;
    std::string long_help;  // for --help; `help` serves -h
    ValueCheck check;
};

struct GroupSpec {
    std::string id;
    std::vector<std::string> args;
    bool multiple = true;  // false: at most one member may be given
    bool required = false;
    std::vector<std::string> conflicts;
};

struct CommandSpec {
    std::string name;
    std::string about;
    std::string long_about;
    std::string version;  // non-empty: -V/--version is offered
    bool hidden = false;
    // A group of nested subcommands: invoked bare it shows its help as a usage error.
    bool subcommand_required = false;
    std::vector<ArgSpec> args;
    std::vector<GroupSpec> groups;
    std::vector<CommandSpec> subcommands;
    // Filled by build_tree: the words usage shows for this command ("quorvel mcp").
    std::string path;

    const ArgSpec* find_arg(std::string_view id) const;
    const GroupSpec* find_group(std::string_view id) const;
    const CommandSpec* find_subcommand(std::string_view name) const;
};

// Completes a tree as the parser and the help see it: the help flag everywhere, the version
// flag where a version is set, global arguments copied into subcommands, a `help` subcommand
// wherever there are subcommands, and each command's path.
CommandSpec build_tree(CommandSpec root);

inline constexpr std::string_view kHelpId = "help";
inline constexpr std::string_view kVersionId = "version";
inline constexpr std::string_view kHelpSubcommand = "help";

}  // namespace quorvel::cli
