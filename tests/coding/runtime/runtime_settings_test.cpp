// Runtime settings: model choice, rule notices, round caps and switches from the environment, web search.
#include "coding/runtime/runtime_settings.hpp"

#include <gtest/gtest.h>

#include "capabilities/shell/permission_rules.hpp"
#include "config/read.hpp"
#include "support/env_of.hpp"

namespace quorvel::coding::runtime {
namespace {

using test_support::env_of;

// Parses TOML text into a configuration, from which the tests derive runtime settings under a
// chosen environment. Most tests share one sample, kModels, which mixes valid entries with ones
// that cannot be used. They show that unusable entries are passed over or turned into notices, and
// that valid environment values override the file. Web search is tested apart from this, straight
// from its own section.
config::Config config_of(std::string_view toml) {
    auto parsed = config::parse_config_strict(toml);
    // This function returns a value, so it cannot use ASSERT. A parse error is recorded as a
    // failure, and the caller goes on with an empty configuration.
    EXPECT_TRUE(parsed) << toml;
    return parsed ? *parsed : config::Config{};
}

// Several entries are wrong on purpose. The default names no model in the table, the first model
// points to an undefined account, one allow rule lacks its closing bracket, the deny rule has no
// tool name, and the external agent has an unknown kind. The two max_rounds values differ so that
// a mix-up between loop and turn would show.
constexpr std::string_view kModels = R"toml(
default_model = "gone"

[provider_accounts.claude]
provider = "anthropic"

[models.broken]
account = "nowhere"
model = "m"

[models.sonnet]
account = "claude"
model = "claude-sonnet-4-5"
context_window = 200000

[loop_config]
max_rounds = 40

[coding]
max_rounds = 12

[permissions]
allow = ["Bash(git *)", "Bash(git", "Read"]
deny = ["(oops)"]

[[subagent.external]]
name = "helper"
kind = "gemini"
)toml";

RuntimeSettings settings_of(const config::Config& config, EnvSnapshot::Map env = {},
                            std::optional<std::string_view> selector = std::nullopt) {
    config::ProductDirs dirs;
    // Gives the log path a known root, which EnvironmentOverrides checks at its end.
    dirs.user_data_dir = "/data/home";
    return runtime_settings_from_config(config, selector, dirs, false, env_of(std::move(env)));
}

TEST(RuntimeSettings, ModelChoice) {
    const config::Config config = config_of(kModels);
    // The default does not resolve, nor does the first catalogue entry: the next one that does.
    RuntimeSettings chosen = settings_of(config);
    ASSERT_TRUE(chosen.model);
    EXPECT_EQ(chosen.model->selection, "sonnet");
    EXPECT_EQ(chosen.provider_type, "anthropic");
    EXPECT_EQ(chosen.context_window, 200000U);

    // An empty configuration has no model to choose, yet provider type and context window still
    // get defaults.
    RuntimeSettings none = settings_of(config::Config{});
    EXPECT_FALSE(none.model);
    EXPECT_EQ(none.provider_type, "openai");
    EXPECT_EQ(none.context_window, 128000U);
}

TEST(RuntimeSettings, MalformedRulesBecomeNoticesAndTheRestApply) {
    RuntimeSettings settings = settings_of(config_of(kModels));
    // The order is part of the check: the deny rule is reported before the allow rule although the
    // file lists it second, and the agent notice comes last.
    EXPECT_EQ(settings.notices,
              (std::vector<std::string>{
                  "[permissions] ignoring malformed rule (oops) (expected `Tool` or `Tool(pattern)`, e.g. `Bash(git *)`)",
                  "[permissions] ignoring malformed rule Bash(git (expected `Tool` or `Tool(pattern)`, e.g. `Bash(git *)`)",
                  "subagent: skipping external agent `helper` \xE2\x80\x94 unknown kind `gemini`",
              }));
    ASSERT_TRUE(settings.permission_rules);
    // Two of the three allow entries survive. The only deny entry was malformed, so that list is
    // empty.
    EXPECT_EQ(settings.permission_rules->allow().size(), 2U);
    EXPECT_TRUE(settings.permission_rules->deny().empty());
    ASSERT_TRUE(settings.config);
    EXPECT_EQ(settings.config->loop_config.max_rounds, 40U);
}

TEST(RuntimeSettings, EnvironmentOverrides) {
    struct Case {
        EnvSnapshot::Map env;
        std::uint32_t loop;
        std::uint32_t turn;
        bool verrow;
        bool init_options_off;
    };
    // Zero is a valid cap and replaces the 40 from the file, whereas text or a negative number
    // leaves the file's value in place. The two switches react to the word "off" in any letter
    // case, with blanks trimmed for the first of them. Other words such as "no" or "0" do not turn
    // the feature off.
    const Case cases[] = {
        {{}, 40, 12, true, false},
        {{{"QUORVEL_LOOP_MAX_ROUNDS", "0"}, {"QUORVEL_TURN_MAX_ROUNDS", " 7 "}}, 0, 7, true, false},
        {{{"QUORVEL_LOOP_MAX_ROUNDS", "many"}, {"QUORVEL_TURN_MAX_ROUNDS", "-1"}}, 40, 12, true, false},
        {{{"QUORVEL_VERROW", " Off "}}, 40, 12, false, false},
        {{{"QUORVEL_VERROW", "no"}}, 40, 12, true, false},
        {{{"QUORVEL_LSP_INIT_OPTIONS", "OFF"}}, 40, 12, true, true},
        {{{"QUORVEL_LSP_INIT_OPTIONS", "0"}}, 40, 12, true, false},
    };
    const config::Config config = config_of(kModels);
    for (const Case& c : cases) {
        RuntimeSettings settings = settings_of(config, c.env);
        std::string label = c.env.empty() ? "unset" : c.env.begin()->first + "=" + c.env.begin()->second;
        EXPECT_EQ(settings.loop_max_rounds, c.loop) << label;
        EXPECT_EQ(settings.turn_max_rounds, c.turn) << label;
        EXPECT_EQ(settings.verrow_tools, c.verrow) << label;
        EXPECT_EQ(settings.lsp.init_options_off, c.init_options_off) << label;
    }

    config::Config verrow_off = config;
    verrow_off.tools.verrow.enabled = false;
    EXPECT_FALSE(settings_of(verrow_off).verrow_tools);
    // The environment works in both directions: here it turns on what the file has turned off.
    EXPECT_TRUE(settings_of(verrow_off, {{"QUORVEL_VERROW", "1"}}).verrow_tools);
    EXPECT_EQ(settings_of(config).lsp.log_path, std::filesystem::path("/data/home/logs/lsp.log"));
}

TEST(RuntimeSettings, WebSearchLeavesWhatTheEnvironmentGives) {
    struct Case {
        std::string provider;
        std::optional<std::string> key;
        EnvSnapshot::Map env;
        std::optional<std::string> want_provider;
        std::optional<std::string> want_key;
    };
    // Provider and key are trimmed, and blank ones count as absent. When the environment names a
    // provider and a key, both fields stay empty, so the file's values do not compete with them.
    // Blank environment values do not count as given, so the last row keeps exa and k1.
    const Case cases[] = {
        {" exa ", " k1 ", {}, "exa", "k1"},
        {"  ", "   ", {}, std::nullopt, std::nullopt},
        {"exa", std::nullopt, {}, "exa", std::nullopt},
        {"exa", "k1", {{"QUORVEL_WEB_SEARCH_PROVIDER", "tavily"}, {"EXA_API_KEY", "k2"}}, std::nullopt, std::nullopt},
        {"exa", "k1", {{"QUORVEL_WEB_SEARCH_PROVIDER", "  "}, {"EXA_API_KEY", ""}}, "exa", "k1"},
    };
    for (const Case& c : cases) {
        config::WebSearchConfig section;
        section.provider = c.provider;
        if (c.key) section.api_key = config::Secret(*c.key);
        WebSearchSettings out = web_search_from_config(section, env_of(c.env));
        EXPECT_EQ(out.provider, c.want_provider) << c.provider;
        EXPECT_EQ(out.api_key.has_value(), c.want_key.has_value()) << c.provider;
        // Presence was compared just above. This guard keeps a mismatch a plain test failure,
        // where dereferencing an empty optional would be undefined behaviour.
        if (out.api_key && c.want_key) {
            EXPECT_EQ(out.api_key->expose(), *c.want_key);
        }
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
