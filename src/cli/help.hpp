// Help, version and usage texts of a built command tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/spec.hpp"

namespace quorvel::cli {

// Help is laid out for this many columns; lines are not wrapped.
inline constexpr std::size_t kHelpWidth = 100;

// The help page; `use_long` for --help (long texts where a command has them).
std::string render_help(const CommandSpec& cmd, bool use_long);
// "<name> <version>" and a line feed.
std::string render_version(const CommandSpec& cmd);

// "--long <VALUE>", "-s", "<POS>" or "[POS]"; `required` decides the brackets of positionals.
std::string arg_display(const ArgSpec& arg);
std::string arg_display(const ArgSpec& arg, bool required);
// "<--a <A>|--b <B>>".
std::string group_display(const CommandSpec& cmd, std::string_view group_id);

// "Usage: quorvel [OPTIONS] [COMMAND]".
std::string help_usage(const CommandSpec& cmd);
// A usage line naming what the user gave: `required` (arguments and groups) first, then `used`.
std::string smart_usage(const CommandSpec& cmd, const std::vector<std::string>& required,
                        const std::vector<std::string>& used);

// Columns a text takes on a terminal (East Asian wide characters count two).
std::size_t display_width(std::string_view text);

}  // namespace quorvel::cli
