// The environment a shell command runs with: the agent's, minus its own secrets, plus fixed
// settings that keep tools non-interactive and their output plain UTF-8, plus the caller's pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"

namespace quorvel::capabilities::shell {

// The agent's own credentials: a command the model runs has no business reading them.
inline constexpr std::string_view agent_secret_variables[] = {
    "QUORVEL_API_KEY", "QUORVEL_DAEMON_TOKEN", "QUORVEL_RELAY_REGISTER_SECRET", "QUORVEL_APP_RELAY_SECRET"};

// `extra` pairs are applied last, in order, so the caller's value for a name wins.
EnvSnapshot shell_child_environment(const EnvSnapshot& agent_env,
                                    const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace quorvel::capabilities::shell
