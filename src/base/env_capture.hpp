// Taking the process's environment snapshot with start-up defaults already in it.
#pragma once

#include "base/env.hpp"

namespace quorvel {

// capture_process_env() with `overrides` applied to what it reads, so that a default the start
// chooses lives in the snapshot (and in every child's environment) without a setenv call.
const EnvSnapshot& capture_process_env(const EnvSnapshot::Overrides& overrides);

}  // namespace quorvel
