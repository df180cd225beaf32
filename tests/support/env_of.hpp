// Test helper: an environment snapshot holding exactly the given variables.
#pragma once

#include <utility>

#include "base/env.hpp"

namespace quorvel::test_support {

inline EnvSnapshot env_of(EnvSnapshot::Map vars) { return EnvSnapshot::from_map(std::move(vars)); }

}  // namespace quorvel::test_support
