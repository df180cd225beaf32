// Building the chat-completions back end and a one-shot client from their settings.
#include "capabilities/provider/construction.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::provider {
namespace {

TEST(ProviderFromEntry, EndpointAndSettingsKept) {
    const EnvSnapshot env = EnvSnapshot::from_map({});
    struct Case { std::string_view base_url, endpoint; };
    const Case cases[] = {
        {"https://api.example.test/v1", "https://api.example.test/v1/chat/completions"},
        {"https://api.example.test/v1///", "https://api.example.test/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        auto settings = openai_compat::new_settings("sk-test", std::string(c.base_url), "kimi-k2");
        settings.custom_headers = {{"x-team", "blue"}};
        auto built = openai_compat::provider_from_entry(std::move(settings), &env);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<openai_compat::OpenAiCompatProvider>>(built))
            << std::get<ProviderError>(built).message;
        const auto& provider = std::get<std::shared_ptr<openai_compat::OpenAiCompatProvider>>(built);
        EXPECT_EQ(provider->endpoint(), c.endpoint);
        EXPECT_EQ(provider->model(), "kimi-k2");
        EXPECT_EQ(provider->settings().custom_headers.size(), 1u);
        EXPECT_FALSE(provider->reasoning_field_is_plain());
        EXPECT_FALSE(provider->effort_rejected());
    }
}

TEST(ProviderFromEntry, ConfiguredHistoryBeatsTheModelDefault) {
    using reasoning::ReasoningHistory;
    auto settings = openai_compat::new_settings("sk-test", "https://api.example.test/v1", "kimi-k2");
    EXPECT_EQ(openai_compat::effective_reasoning_history(settings), ReasoningHistory::Include);
    for (ReasoningHistory configured :
         {ReasoningHistory::Exclude, ReasoningHistory::Preserve, ReasoningHistory::Include}) {
        settings.reasoning_history = configured;
        EXPECT_EQ(openai_compat::effective_reasoning_history(settings), configured);
    }
}

TEST(BuildHttpClient, OneBuildUncapped) {
    const EnvSnapshot env = EnvSnapshot::from_map({});
    HttpClientFactory factory;
    factory.user_agent = "agent/1";
    auto built = build_http_client(factory, &env);
    ASSERT_TRUE(std::holds_alternative<HttpClientPtr>(built)) << std::get<ProviderError>(built).message;
    EXPECT_FALSE(std::get<HttpClientPtr>(built)->tls12());

    const EnvSnapshot capped = EnvSnapshot::from_map({{"QUORVEL_TLS_MAX", "1.2"}});
    auto capped_client = build_http_client(factory, &capped);
    ASSERT_TRUE(std::holds_alternative<HttpClientPtr>(capped_client));
    EXPECT_TRUE(std::get<HttpClientPtr>(capped_client)->tls12());
}

}  // namespace
}  // namespace quorvel::capabilities::provider
