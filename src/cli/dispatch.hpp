// Hands a parsed subcommand to its handler.
#pragma once

#include <string>

#include "cli/command.hpp"

namespace quorvel::cli {

// What a subcommand whose handler is not built yet answers, with a line feed.
std::string not_built_text(const Command& command);

// Performs `command` and returns the exit status. Subcommands whose handler is not built yet
// print not_built_text to standard error and end with status 1.
int dispatch_command(Command command);

}  // namespace quorvel::cli
