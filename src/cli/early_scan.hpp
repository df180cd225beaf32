// The scan of the process arguments that finds a `completion` subcommand before start-up.
#pragma once

#include <string>
#include <vector>

namespace quorvel::cli {

// True when the first word that is not a known root option (or its value) is exactly
// "completion". `args` are the words after the program path.
bool early_scan_finds_completion(const std::vector<std::string>& args);

}  // namespace quorvel::cli
