// From config.toml to one model turn: the file in a fresh home is loaded, the default model
// resolved, the chat back end built from it, and the scripted server sees the configured
// credentials and headers.
#include "capabilities/provider/config_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "capabilities/provider/construction.hpp"
#include "config/load_config.hpp"
#include "config/model_resolution.hpp"
#include "loopback_round.hpp"
#include "peers/chat_sse.hpp"

namespace quorvel::capabilities::provider {
namespace {

namespace sse = test_peers::chat_sse;

class ConfigTurn : public test::LoopbackRound {
protected:
    void SetUp() override {
        LoopbackRound::SetUp();
        char tmpl[] = "/tmp/quorvel-config-turn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(home_); }
    std::filesystem::path home_;
};

TEST_F(ConfigTurn, AConfiguredAccountAnswersOneTurnWithItsKeyAndHeaders) {
    const std::filesystem::path path = home_ / "config.toml";
    std::ofstream(path) << "default_model = \"work/m1\"\n\n"
                           "[provider_accounts.work]\n"
                           "provider = \"deepseek\"\n"
                           "base_url = \"" + server_.url("/v1") + "\"\n"
                           "api_key = \"sk-from-config\"\n"
                           "user_agent = \"quorvel-test/1\"\n"
                           "headers = { X-Team = \"blue\" }\n\n"
                           "[models.\"work/m1\"]\n"
                           "account = \"work\"\n"
                           "model = \"m1\"\n"
                           "reasoning_history = \" Exclude \"\n"
                           "retry_max_attempts = 2\n";
    auto loaded = config::Config::load(path);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const EnvSnapshot env = EnvSnapshot::from_map({});
    const config::GatewaySettings gateway = config::GatewaySettings::from_env(env);
    auto resolved = config::resolve_model(*loaded, std::nullopt, env, gateway);
    ASSERT_TRUE(resolved) << resolved.error().to_string();

    auto built = chat_settings_from_model(*resolved, config::provider_uses_gateway(*loaded, resolved->account, gateway), env);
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
