// Shell completion scripts for the five supported shells, generated from a built command tree.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cli/spec.hpp"

namespace quorvel::cli {

inline constexpr std::array<std::string_view, 5> kCompletionShells = {"bash", "elvish", "fish", "powershell",
                                                                      "zsh"};

// The script that completes `program` in `shell` over `root` (a tree from build_tree). Hidden
// subcommands and hidden arguments are left out. None for a shell not in kCompletionShells.
std::optional<std::string> completion_script(const CommandSpec& root, std::string_view shell,
                                             std::string_view program);

}  // namespace quorvel::cli
