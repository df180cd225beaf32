// The runtime's provider from its configuration: the configuration's time-outs in every dialect,
// the missing model, and how a factory failure is shown.
#include "coding/runtime/runtime_provider.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "coding/runtime/model_short_name.hpp"
#include "support/env_of.hpp"

namespace quorvel::coding::runtime {
namespace {

using capabilities::coding::BuiltProvider;
using capabilities::coding::ProviderFactory;
using capabilities::coding::ProviderFailure;
using capabilities::coding::ProviderFailureKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Supplies a minimal model for a given protocol, which the tests put into a runtime configuration
// and pass to build_runtime_provider with a factory. The answer is either a built provider with
// its limits or a failure with a kind and a message. The tests check that the configured time-outs
// arrive in those limits for each protocol tried, and that a missing model is reported as a
// configuration failure. Two further tables cover how failures are displayed and how model names
// are shortened.
config::ResolvedModel model_of(std::string protocol) {
    config::ResolvedModel m;
    m.protocol = std::move(protocol);
    m.model = "m1";
    m.base_url = "http://127.0.0.1:9/v1";
    m.api_key = config::Secret("sk-test");
    return m;
}

TEST(RuntimeProvider, TheConfigurationsTimeoutsReachEveryDialect) {
    // The environment's own values lose to what the configuration resolved.
    const EnvSnapshot env = test_support::env_of(
        {{"QUORVEL_STREAM_TIMEOUT_SECS", "5"}, {"QUORVEL_FIRST_TOKEN_TIMEOUT_SECS", "7"}});
    // The factory is given the address of env, so env is declared first and is destroyed after it.
    const ProviderFactory factory("quorvel-test/1", {}, config::ProductDirs{}, &env);
    constexpr auto kHuge = seconds(std::numeric_limits<seconds::rep>::max());
    // Seconds become milliseconds through a factor of 1000, which kHuge would overflow. The
    // expected cap is the largest whole number of seconds in milliseconds, so with a 64-bit count
    // it ends in 775000 and not in 775807.
    constexpr milliseconds kLargestMillis((std::numeric_limits<milliseconds::rep>::max() / 1000) * 1000);
    const struct Case {
        seconds idle;
        seconds first;
        milliseconds want_idle;
        milliseconds want_first;
    } timings[] = {
        {seconds(120), seconds(600), milliseconds(120'000), milliseconds(600'000)},
        {seconds(900), seconds(900), milliseconds(900'000), milliseconds(900'000)},
        {kHuge, seconds(1), kLargestMillis, milliseconds(1000)},  // saturates, never wraps negative
    };
    // Runs the three timings against each of the four protocols, since a dialect that kept its own
    // time-outs would go unnoticed if only one were tried.
    for (const char* protocol : {"anthropic", "ollama", "responses", "openai"}) {
        for (const Case& c : timings) {
            RuntimeConfig config;
            config.settings.model = model_of(protocol);
            config.stream_idle_timeout = c.idle;
            config.first_token_timeout = c.first;
            auto built = build_runtime_provider(factory, config);
            // The message after the assertion is evaluated only when it fails. The variant then
            // holds a ProviderFailure, so std::get does not throw.
            ASSERT_TRUE(std::holds_alternative<BuiltProvider>(built))
                << protocol << ": " << std::get<ProviderFailure>(built).message;
            const auto& provider = std::get<BuiltProvider>(built);
            EXPECT_NE(provider.provider, nullptr);
            EXPECT_EQ(provider.limits.stream_idle, c.want_idle) << protocol;
            EXPECT_EQ(provider.limits.first_content, c.want_first) << protocol;
        }
    }
}

TEST(RuntimeProvider, WithoutAModelThereIsNothingToBuild) {
    const EnvSnapshot env = test_support::env_of({});
    const ProviderFactory factory("quorvel-test/1", {}, config::ProductDirs{}, &env);

    RuntimeConfig none;  // no model resolved
    auto built = build_runtime_provider(factory, none);
    ASSERT_TRUE(std::holds_alternative<ProviderFailure>(built));
    // Compares kind and message together, so a failure of another kind with the same text would
    // not pass.
    EXPECT_EQ(std::get<ProviderFailure>(built),
              (ProviderFailure{ProviderFailureKind::configuration, "no model is configured yet — run /login or /model first"}));
}

TEST(ProviderFailureDisplay, OnlyTheGatewayFormIsPrefixed) {
    // The gateway row gets a sentence in front of its message, while the other two kinds show
    // their message unchanged.
    const std::pair<ProviderFailure, std::string> cases[] = {
        {{ProviderFailureKind::configuration, "bad setting"}, "bad setting"},
        {{ProviderFailureKind::login, "log in first"}, "log in first"},
        {{ProviderFailureKind::gateway_unavailable, "no signer"},
         "gateway authentication is unavailable in this build: no signer"},
    };
    for (const auto& [failure, shown] : cases) EXPECT_EQ(failure.display(), shown);
}

TEST(ModelShortName, TextAfterTheLastSlash) {
    // A name without a slash is returned whole, and one that ends in a slash gives an empty text.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"qwen/qwen2.5-vl", "qwen2.5-vl"}, {"a/b/c", "c"}, {"gpt-4o", "gpt-4o"}, {"vendor/", ""}, {"", ""},
    };
    for (const auto& [model, shown] : cases) EXPECT_EQ(vision::model_short_name(model), shown) << model;
}

}  // namespace
}  // namespace quorvel::coding::runtime
