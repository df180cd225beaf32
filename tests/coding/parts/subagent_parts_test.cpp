// The external-agent runner settings and short model names.
#include "coding/parts/subagent_parts.hpp"

#include <gtest/gtest.h>

#include "coding/parts/prompt_sources.hpp"

namespace quorvel::coding::parts {
namespace {

TEST(SubagentRunnerSettings, AgentsComeFromTheSharedConfiguration) {
    runtime::RuntimeSettings settings;
    settings.allow_bypass = false;
    settings.lsp.init_options_off = true;
    EXPECT_TRUE(subagent_runner_settings(settings).external_agents.empty());

    auto config = std::make_shared<config::Config>();
    config->subagent.codex = "auto";
    config::ExternalSubagentConfig odd;
    odd.name = "odd";
    odd.kind = "robot";
    config->subagent.external.push_back(odd);
    settings.config = config;
    SubagentRunnerSettings runner = subagent_runner_settings(settings);
    ASSERT_EQ(runner.external_agents.size(), 1U);
    EXPECT_EQ(runner.external_agents[0].name, "codex");
    EXPECT_EQ(runner.notices, (std::vector<std::string>{"subagent: skipping external agent `odd` — unknown kind `robot`"}));
    EXPECT_TRUE(runner.lsp.init_options_off);
    EXPECT_FALSE(runner.allow_bypass);
}

TEST(VisionNames, ModelShortName) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"gpt-4o", "gpt-4o"}, {"openai/gpt-4o", "gpt-4o"}, {"a/b/c", "c"}, {"trailing/", ""}, {"", ""}};
    for (auto [model, short_name] : cases) EXPECT_EQ(vision::model_short_name(model), short_name) << model;
}

}  // namespace
}  // namespace quorvel::coding::parts
