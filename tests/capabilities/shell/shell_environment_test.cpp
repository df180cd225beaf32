// The shell child's environment: the agent's secrets left out, fixed settings, caller pairs last.
#include <gtest/gtest.h>

#include "../../support/env_of.hpp"
#include "capabilities/shell/shell_environment.hpp"

namespace quorvel::capabilities::shell {
namespace {

// Builds a child environment from an invented agent environment and the caller's pairs, then
// compares the whole map, so an extra variable fails the test just as a missing one does. The
// shared prefix does not decide what is dropped: `QUORVEL_MODEL` stays while the four secrets go.
TEST(ShellEnvironment, DropsAgentSecretsSetsFixedValuesAndLetsTheCallerWin) {
    const auto agent = test_support::env_of({
        {"PATH", "/usr/bin"},
        {"TERM", "xterm-256color"},
        {"QUORVEL_API_KEY", "k"},
        {"QUORVEL_DAEMON_TOKEN", "t"},
        {"QUORVEL_RELAY_REGISTER_SECRET", "r"},
        {"QUORVEL_APP_RELAY_SECRET", "a"},
        {"QUORVEL_MODEL", "kept"},
        {"OPENAI_API_KEY", "user's own, kept"},
    });
    // `PAGER` replaces the fixed value, and of the two `X` pairs the later one wins. TERM is not
    // among the pairs, so the agent's value gives way to `dumb`.
    const auto env = shell_child_environment(agent, {{"PAGER", "less"}, {"X", "1"}, {"X", "2"}});
    const EnvSnapshot::Map expected = {
        {"PATH", "/usr/bin"},           {"TERM", "dumb"},          {"PAGER", "less"},
        {"GIT_PAGER", "cat"},           {"GIT_TERMINAL_PROMPT", "0"}, {"PYTHONUTF8", "1"},
        {"PYTHONIOENCODING", "utf-8"}, {"QUORVEL_MODEL", "kept"},  {"OPENAI_API_KEY", "user's own, kept"},
        {"X", "2"},
    };
    EXPECT_EQ(env.vars(), expected);
}

}  // namespace
}  // namespace quorvel::capabilities::shell
