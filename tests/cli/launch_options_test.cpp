// Launch options: --provider/--model on the configuration, and the environment's provider.
#include <gtest/gtest.h>

#include "cli/launch_options.hpp"

namespace quorvel::cli {
namespace {

// Checks how launch choices reshape a configuration: the command line's provider and model first,
// then a provider taken from the environment. The tests start from the same two-provider
// configuration, whose built-in providers, model profiles and default model are cleared so that
// none of them can decide a result. The environment test also empties the providers, because its
// provider is added only when nothing else resolves, and then follows it into the finished launch
// options.
config::Config two_providers() {
    config::Config c = config::Config::defaults();
    c.providers.clear();
    c.models.clear();
    c.default_model.reset();
    c.default_provider = "main";
    c.providers["main"].type = "openai";
    c.providers["main"].model = "m-main";
    c.providers["side"].type = "anthropic";
    c.providers["side"].model = "m-side";
    return c;
}

TEST(CliOverrides, ProviderAndModelChangeOnlyEntriesThatExist) {
    struct Case {
        const char* what;
        std::optional<std::string> provider;
        std::optional<std::string> model;
        std::string default_provider;
        std::string main_model;
        std::string side_model;
    };
    const Case cases[] = {
        {"nothing given", std::nullopt, std::nullopt, "main", "m-main", "m-side"},
        {"model alone goes to the default", std::nullopt, "m2", "main", "m2", "m-side"},
        {"provider becomes the default", "side", std::nullopt, "side", "m-main", "m-side"},
        {"provider and model", "side", "m3", "side", "m-main", "m3"},
        {"unknown provider changes nothing", "nope", std::nullopt, "main", "m-main", "m-side"},
        {"unknown provider with a model changes nothing", "nope", "m4", "main", "m-main", "m-side"},
    };
    for (const Case& c : cases) {
        // The overrides change the configuration in place, so each row needs a new one; otherwise
        // the m2 of the second row would still be in main when later rows expect m-main.
        config::Config config = two_providers();
        // With "side" and "m3" the default moves to side and the model lands there too, so main
        // keeps m-main.
        apply_cli_overrides(config, c.provider, c.model);
        EXPECT_EQ(config.default_provider, c.default_provider) << c.what;
        EXPECT_EQ(config.providers["main"].model, c.main_model) << c.what;
        EXPECT_EQ(config.providers["side"].model, c.side_model) << c.what;
    }
}

TEST(CliOverrides, AModelProfileTakesTheModelWhenNoProviderHasTheName) {
    config::Config config = two_providers();
    config.models["fast"].account = "main";
    config.models["fast"].model = "m-fast";
    // The default now names a profile, so the new model replaces the profile's m-fast. The
    // provider behind its account keeps m-main.
    config.default_model = "fast";
    apply_cli_overrides(config, std::nullopt, "m-faster");
    EXPECT_EQ(config.models["fast"].model, "m-faster");
    EXPECT_EQ(config.providers["main"].model, "m-main");
}

TEST(EnvProvider, AddedOnlyWhenNothingResolvesAndBothVariablesAreSet) {
    // The spaces around the URL are deliberate: the entry must hold it trimmed.
    const EnvSnapshot both = EnvSnapshot::from_map(
        {{"QUORVEL_BASE_URL", " http://127.0.0.1:9/v1 "}, {"QUORVEL_MODEL", "m-env"}, {"QUORVEL_API_KEY", "sk-secret"}});
    config::Config empty = two_providers();
    empty.providers.clear();
    empty.default_provider.clear();

    // A copy, because the later steps need the configuration without any provider.
    config::Config config = empty;
    ASSERT_TRUE(add_env_provider(config, std::nullopt, both));
    const config::ProviderConfig& entry = config.providers.at(std::string(kEnvProviderName));
    EXPECT_EQ(entry.type, "openai");
    EXPECT_EQ(entry.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(entry.model, "m-env");
    EXPECT_TRUE(entry.ephemeral);
    EXPECT_FALSE(entry.api_key.has_value()) << "the key stays in the environment";
    EXPECT_EQ(config.default_provider, kEnvProviderName);

    // Starts from the empty configuration again, so the environment's provider must be found by
    // this call itself. The key that was kept out of the configuration entry does appear in the
    // resolved settings.
    LaunchOptions options = build_launch_options(empty, "/work/dir", std::nullopt, false, true, both);
    ASSERT_TRUE(options.settings.model.has_value());
    EXPECT_EQ(options.settings.model->model, "m-env");
    EXPECT_EQ(options.settings.model->base_url, "http://127.0.0.1:9/v1");
    ASSERT_TRUE(options.settings.model->api_key.has_value());
    EXPECT_EQ(options.settings.model->api_key->expose(), "sk-secret");
    EXPECT_EQ(options.settings.working_dir, std::filesystem::path("/work/dir"));
    EXPECT_TRUE(options.headless);

    config::Config configured = two_providers();
    EXPECT_FALSE(add_env_provider(configured, std::nullopt, both)) << "the configuration's model wins";
    EXPECT_FALSE(configured.providers.contains(std::string(kEnvProviderName)));

    // One variable alone is not enough, and a URL of two spaces counts as not set.
    for (const auto& partial : {EnvSnapshot::from_map({{"QUORVEL_BASE_URL", "http://h/v1"}}),
                                EnvSnapshot::from_map({{"QUORVEL_MODEL", "m"}}),
                                EnvSnapshot::from_map({{"QUORVEL_BASE_URL", "  "}, {"QUORVEL_MODEL", "m"}})}) {
        config::Config copy = empty;
        EXPECT_FALSE(add_env_provider(copy, std::nullopt, partial));
    }
}

}  // namespace
}  // namespace quorvel::cli
