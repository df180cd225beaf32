// From config.toml to one model turn: the file in a fresh home is loaded, the default model
// resolved, the chat back end built from it, and the scripted server sees the configured
// credentials and headers.
#include "capabilities/provider/config_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "capabilities/provider/anthropic/anthropic_provider.hpp"
#include "capabilities/provider/construction.hpp"
#include "capabilities/provider/ollama/ollama_provider.hpp"
#include "capabilities/provider/responses/responses_provider.hpp"
#include "config/load_config.hpp"
#include "config/model_resolution.hpp"
#include "loopback_round.hpp"
#include "peers/anthropic_sse.hpp"
#include "peers/chat_sse.hpp"
#include "peers/ollama_ndjson.hpp"
#include "peers/responses_sse.hpp"

namespace quorvel::capabilities::provider {
namespace {

namespace sse = test_peers::chat_sse;

// The refusal a mapping gave, or "" for settings.
template <class T>
std::string refusal_of(const T& result) {
    if constexpr (std::is_same_v<T, std::string>) {
        return result;
    } else {
        return "";
    }
}

class ConfigTurn : public test::LoopbackRound {
protected:
    void SetUp() override {
        LoopbackRound::SetUp();
        char tmpl[] = "/tmp/quorvel-config-turn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // The default model of a config.toml holding one account of `preset` at the scripted server.
    config::ResolvedModel resolve(const std::string& preset, const std::string& extra_model_keys = "") {
        const std::filesystem::path path = home_ / "config.toml";
        std::ofstream(path) << "default_model = \"work/m1\"\n\n"
                               "[provider_accounts.work]\n"
                               "provider = \"" + preset + "\"\n"
                               "base_url = \"" + server_.url("/v1") + "\"\n"
                               "api_key = \"sk-from-config\"\n"
                               "user_agent = \"quorvel-test/1\"\n"
                               "headers = { X-Team = \"blue\" }\n\n"
                               "[models.\"work/m1\"]\n"
                               "account = \"work\"\n"
                               "model = \"m1\"\n" + extra_model_keys;
        auto loaded = config::Config::load(path);
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        config_ = loaded ? *loaded : config::Config{};
        auto resolved = config::resolve_model(config_, std::nullopt, env_, gateway_);
        EXPECT_TRUE(resolved) << resolved.error().to_string();
        return resolved ? *resolved : config::ResolvedModel{};
    }
    // Whether the account's requests are signed for the maker's gateway, as a real start asks.
    bool signed_gateway(const config::ResolvedModel& model) const {
        return config::provider_uses_gateway(config_, model.account, gateway_);
    }

    // A client holder built from the model's recipe, so that its user agent and TLS check apply.
    std::shared_ptr<HttpClientHolder> holder_for(const config::ResolvedModel& model) {
        HttpClientHolder::Options options;
        options.factory = client_recipe_from_model(model);
        options.env = &env_;
        return std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(options));
    }

    std::filesystem::path home_;
    config::Config config_;
    config::GatewaySettings gateway_ = config::GatewaySettings::from_env(env_);
};

TEST_F(ConfigTurn, AConfiguredAccountAnswersOneTurnWithItsKeyAndHeaders) {
    config::ResolvedModel resolved = resolve("deepseek", "reasoning_history = \" Exclude \"\nretry_max_attempts = 2\n");
    auto built = chat_settings_from_model(resolved, signed_gateway(resolved), env_);
    ASSERT_TRUE(std::holds_alternative<openai_compat::Settings>(built)) << std::get<std::string>(built);
    openai_compat::Settings settings = std::get<openai_compat::Settings>(std::move(built));
    EXPECT_EQ(settings.retry_policy.max_attempts, 2u);
    EXPECT_EQ(settings.reasoning_history, reasoning::ReasoningHistory::Exclude);
    quick(settings);
    auto made = openai_compat::provider_from_entry(std::move(settings), &env_);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<openai_compat::OpenAiCompatProvider>>(made));
    auto provider = std::get<std::shared_ptr<openai_compat::OpenAiCompatProvider>>(made);
    provider->set_clock(&clock_);

    server_.push(sse::reply({sse::content("hi"), sse::finish("stop"), sse::done()}));
    auto got = events(*provider, {user("hello")});
    EXPECT_EQ(test::kinds(got), "ResponseId ResponseModel Text Done");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-from-config");
    EXPECT_EQ(requests[0].header("x-team"), "blue");
    EXPECT_EQ(requests[0].header("user-agent"), "quorvel-test/1");
    EXPECT_NE(requests[0].body.find("\"model\":\"m1\""), std::string::npos) << requests[0].body;
}

// The other back ends, each from its own preset: the request goes to the back end's endpoint with
// the key in the header that back end sends it in, the custom header and the user agent.
TEST_F(ConfigTurn, EveryBackEndAnswersOneTurnWithTheConfiguredKeyAndHeaders) {
    const struct {
        std::string preset;
        std::function<std::shared_ptr<Provider>(const config::ResolvedModel&)> build;
        test_peers::ScriptedReply reply;
        std::string target;
        std::string key_header;
        std::string key_value;
    } cases[] = {
        {"anthropic",
         [this](const config::ResolvedModel& m) -> std::shared_ptr<Provider> {
             auto s = anthropic_settings_from_model(m, signed_gateway(m), env_);
             EXPECT_TRUE(std::holds_alternative<anthropic::Settings>(s));
             quick(std::get<anthropic::Settings>(s));
             return wired(std::make_unique<anthropic::AnthropicProvider>(std::get<anthropic::Settings>(std::move(s)),
                                                                          holder_for(m)));
         },
         test_peers::anthropic_sse::reply(test_peers::anthropic_sse::text_transcript("hi")), "/v1/messages",
         "x-api-key", "sk-from-config"},
        {"ollama",
         [this](const config::ResolvedModel& m) -> std::shared_ptr<Provider> {
             auto s = ollama_settings_from_model(m, signed_gateway(m), env_);
             EXPECT_TRUE(std::holds_alternative<ollama::Settings>(s));
             quick(std::get<ollama::Settings>(s));
             return wired(
                 std::make_unique<ollama::OllamaProvider>(std::get<ollama::Settings>(std::move(s)), holder_for(m)));
         },
         test_peers::ollama_ndjson::reply({test_peers::ollama_ndjson::content("hi"),
                                           test_peers::ollama_ndjson::done("stop", 1, 1)}),
         "/v1/api/chat", "authorization", "Bearer sk-from-config"},
        {"openai-responses",
         [this](const config::ResolvedModel& m) -> std::shared_ptr<Provider> {
             auto s = responses_settings_from_model(m, signed_gateway(m), env_);
             EXPECT_TRUE(std::holds_alternative<responses::Settings>(s));
             quick(std::get<responses::Settings>(s));
             return wired(std::make_unique<responses::ResponsesProvider>(
                 std::get<responses::Settings>(std::move(s)), holder_for(m)));
         },
         test_peers::responses_sse::reply(test_peers::responses_sse::text_transcript("hi")), "/v1/responses",
         "authorization", "Bearer sk-from-config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        const std::size_t before = server_.requests().size();
        config::ResolvedModel model = resolve(c.preset);
        std::shared_ptr<Provider> provider = c.build(model);
        server_.push(c.reply);
        auto got = events(*provider, {user("hello")});
        EXPECT_NE(test::kinds(got).find("Text"), std::string::npos) << test::kinds(got);
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& request = requests.back();
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.header(c.key_header), c.key_value);
        EXPECT_EQ(request.header("x-team"), "blue");
        EXPECT_EQ(request.header("user-agent"), "quorvel-test/1");
        EXPECT_NE(request.body.find("\"model\":\"m1\""), std::string::npos) << request.body;
    }
}

// What each back end takes from the model beyond the shared part.
TEST_F(ConfigTurn, EachBackEndTakesItsOwnSettingsFromTheModel) {
    config::ResolvedModel model = resolve("deepseek-messages", "context_window = 100000\nthinking_enabled = true\n"
                                                               "supports_vision = true\n"
                                                               "reasoning_effort_levels = [\"high\", \"max\"]\n");
    auto messages = std::get<anthropic::Settings>(anthropic_settings_from_model(model, false, env_));
    EXPECT_TRUE(messages.deepseek);
    EXPECT_TRUE(messages.thinking);
    EXPECT_TRUE(messages.supports_images);
    EXPECT_EQ(messages.context_window, 100000u);
    EXPECT_EQ(messages.reasoning_effort_levels, (std::vector<std::string>{"high", "max"}));
    EXPECT_FALSE(std::get<anthropic::Settings>(anthropic_settings_from_model(resolve("anthropic"), false, env_)).deepseek);

    const EnvSnapshot num_ctx = EnvSnapshot::from_map({{"QUORVEL_OLLAMA_NUM_CTX", " 4096 "}});
    auto local = std::get<ollama::Settings>(ollama_settings_from_model(model, false, num_ctx));
    EXPECT_EQ(local.num_ctx, 4096u);
    EXPECT_TRUE(local.thinking);

    auto responses = std::get<responses::Settings>(responses_settings_from_model(model, false, env_));
    EXPECT_EQ(responses.max_output_tokens, 25000u);  // a quarter of the window
    EXPECT_TRUE(responses.sends_reasoning_effort);
    model.max_tokens = 1234u;
    model.reasoning_effort_levels.reset();
    responses = std::get<responses::Settings>(responses_settings_from_model(model, false, env_));
    EXPECT_EQ(responses.max_output_tokens, 1234u);
    EXPECT_FALSE(responses.sends_reasoning_effort);

    HttpClientFactory recipe = client_recipe_from_model(model);
    EXPECT_EQ(recipe.user_agent, "quorvel-test/1");
    EXPECT_TRUE(recipe.no_redirects);
}

TEST(ChatSettingsFromModel, RefusalsNameTheSetting) {
    config::ResolvedModel base;
    base.model = "m";
    base.base_url = "http://127.0.0.1:1/v1";
    const struct {
        std::function<void(config::ResolvedModel&)> change;
        bool signed_gateway;
        std::string refused;
    } cases[] = {
        {[](config::ResolvedModel& m) { m.retry_max_attempts = 0u; }, false,
         "invalid retry_max_attempts: expected at least 1 (1 disables automatic retries)"},
        {[](config::ResolvedModel& m) { m.reasoning_history = "Sometimes"; }, false,
         "invalid `reasoning_history` value \"sometimes\" — expected \"include\", \"preserve\", or \"exclude\" "
         "(unset = auto-detect)"},
        {[](config::ResolvedModel& m) { m.headers = {{"x-a", "1"}}; }, true, std::string(kManagedHeadersRefused)},
        {[](config::ResolvedModel& m) { m.reasoning_history = "  "; }, true, ""},
    };
    // A setting is trimmed like every other text setting: a no-break space is white space.
    config::ResolvedModel spaced = base;
    spaced.reasoning_history = "\xC2\xA0" "Exclude" "\xC2\xA0";
    auto settled = chat_settings_from_model(spaced, false, EnvSnapshot::from_map({}));
    ASSERT_TRUE(std::holds_alternative<openai_compat::Settings>(settled));
    EXPECT_EQ(std::get<openai_compat::Settings>(settled).reasoning_history, reasoning::ReasoningHistory::Exclude);

    for (const auto& c : cases) {
        config::ResolvedModel model = base;
        c.change(model);
        // Every back end refuses the same settings with the same words.
        const EnvSnapshot env = EnvSnapshot::from_map({});
        const std::string others[] = {
            std::visit([](const auto& r) { return refusal_of(r); }, anthropic_settings_from_model(model, c.signed_gateway, env)),
            std::visit([](const auto& r) { return refusal_of(r); }, ollama_settings_from_model(model, c.signed_gateway, env)),
            std::visit([](const auto& r) { return refusal_of(r); }, responses_settings_from_model(model, c.signed_gateway, env)),
        };
        for (const std::string& other : others) EXPECT_EQ(other, c.refused);
        auto built = chat_settings_from_model(model, c.signed_gateway, EnvSnapshot::from_map({}));
        if (c.refused.empty()) {
            ASSERT_TRUE(std::holds_alternative<openai_compat::Settings>(built));
            EXPECT_EQ(std::get<openai_compat::Settings>(built).reasoning_history, std::nullopt);
            EXPECT_EQ(std::get<openai_compat::Settings>(built).api_key, "");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(built)) << c.refused;
            EXPECT_EQ(std::get<std::string>(built), c.refused);
        }
    }
}

}  // namespace
}  // namespace quorvel::capabilities::provider
