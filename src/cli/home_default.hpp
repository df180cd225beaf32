// The default of QUORVEL_HOME: the user's profile folder joined with ".quorvel".
#pragma once

#include <optional>
#include <string>

#include "base/env.hpp"

namespace quorvel::cli {

// The value QUORVEL_HOME must be set to, or none when it stays as it is: a QUORVEL_HOME that is
// set (not empty, not all blank) is kept, and without a known profile folder the variable stays unset. The
// profile folder is HOME when non-empty, else `account_home` (the account database's entry).
std::optional<std::string> quorvel_home_default(const EnvSnapshot::Map& env,
                                                const std::optional<std::string>& account_home);

// The current user's home folder from the account database, if it has one.
std::optional<std::string> account_home_dir();

}  // namespace quorvel::cli
