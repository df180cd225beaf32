// The raw parse stage: command-line words against a built command tree.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/matches.hpp"
#include "cli/parse_error.hpp"
#include "cli/spec.hpp"

namespace quorvel::cli {

// Parses `args` (the words after the program path) against `root`, which must come from
// build_tree. Help and version requests come back as a ParseError of their own kind.
Result<Matches, ParseError> parse(const CommandSpec& root, const std::vector<std::string>& args);

}  // namespace quorvel::cli
