// The environment a shell command runs with: the agent's, minus its own secrets, plus fixed
// settings that keep tools non-interactive and their output plain UTF-8, plus the caller's pairs.
#include "capabilities/shell/shell_environment.hpp"

namespace quorvel::capabilities::shell {

EnvSnapshot shell_child_environment(const EnvSnapshot& agent_env,
                                    const std::vector<std::pair<std::string, std::string>>& extra) {
    EnvSnapshot::Overrides overrides{
        {"TERM", "dumb"},        {"PAGER", "cat"},        {"GIT_PAGER", "cat"},
        {"GIT_TERMINAL_PROMPT", "0"}, {"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"},
    };
    for (auto name : agent_secret_variables) overrides[std::string(name)] = std::nullopt;
    EnvSnapshot env = agent_env.with(overrides);
    EnvSnapshot::Overrides caller;
    for (const auto& [name, value] : extra) caller[name] = value;
    return env.with(caller);
}

}  // namespace quorvel::capabilities::shell
