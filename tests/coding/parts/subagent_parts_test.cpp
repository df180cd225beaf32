// The external-agent runner settings.
#include "coding/parts/subagent_parts.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::parts {
namespace {

// Builds the external-agent runner settings from the runtime settings, first without a shared
// configuration, which gives an empty agent list, and then with one.
TEST(SubagentRunnerSettings, AgentsComeFromTheSharedConfiguration) {
    runtime::RuntimeSettings settings;
    settings.allow_bypass = false;
    settings.lsp.init_options_off = true;
    EXPECT_TRUE(subagent_runner_settings(settings).external_agents.empty());

    auto config = std::make_shared<config::Config>();
    config->subagent.codex = "auto";
    config::ExternalSubagentConfig odd;
    odd.name = "odd";
    // An unknown kind costs this one agent a notice and leaves the valid one in place.
    odd.kind = "robot";
    config->subagent.external.push_back(odd);
    settings.config = config;
    SubagentRunnerSettings runner = subagent_runner_settings(settings);
    ASSERT_EQ(runner.external_agents.size(), 1U);
    EXPECT_EQ(runner.external_agents[0].name, "codex");
    EXPECT_EQ(runner.notices, (std::vector<std::string>{"subagent: skipping external agent `odd` — unknown kind `robot`"}));
    // Flags outside the shared configuration must pass through unchanged.
    EXPECT_TRUE(runner.lsp.init_options_off);
    EXPECT_FALSE(runner.allow_bypass);
}

}  // namespace
}  // namespace quorvel::coding::parts
