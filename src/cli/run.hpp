// `run`: turns the command line into a `Cli` and acts on it; yields the exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"

namespace quorvel::cli {

using StartInstant = std::chrono::steady_clock::time_point;

// `args` are the words after the program path. Help, version and usage errors are printed by
// the parser and end with its status. An error is what the start-up phase reports as fatal.
async::Task<Result<int>> run(StartInstant start, std::vector<std::string> args);

}  // namespace quorvel::cli
