// Conversion of a subcommand's parse result into the `Command` record and its nested records.
#pragma once

#include "base/result.hpp"
#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "cli/parse_error.hpp"
#include "cli/spec.hpp"

namespace quorvel::cli {

// Converts the subcommand recorded in `level` (the root's parse result; the values taken are
// moved out). `root` is the built tree that produced it; errors are reported against it.
Result<Command, ParseError> command_from_matches(Matches& level, const CommandSpec& root);

}  // namespace quorvel::cli
