// Handing a file or a URL to a desktop program: started detached, never waited for.
#pragma once

#include <string>

#include "base/env.hpp"
#include "base/result.hpp"

namespace quorvel::platform {

// Starts `program` (a bare name looked up on the absolute entries of the PATH of `env`) with
// `argument` as its only argument, never through a shell, with no standard streams, and lets it
// run on: whatever it starts outlives the call. A target the program could read as an option is
// refused. Fails only when it cannot be started.
Result<void> launch_detached(const std::string& program, const std::string& argument, const EnvSnapshot& env);

// This Linux runs under Windows (WSL): its kernel release names Microsoft.
bool running_under_wsl();

}  // namespace quorvel::platform
