// The root command `quorvel`: its texts, its options and groups, and its subcommand list.
#pragma once

#include "cli/spec.hpp"

namespace quorvel::cli {

inline constexpr std::string_view kAboutText = "AI coding assistant in your terminal";

// The complete, built tree (see build_tree). No side effects; build it as often as needed.
CommandSpec root_command();

// Attaches the subcommands to the root definition, in their help order.
void attach_subcommands(CommandSpec& root);

}  // namespace quorvel::cli
