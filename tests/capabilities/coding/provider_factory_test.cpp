// The coding provider factory: which back end a model gets, with what endpoint, output cap and
// retries, when it is refused and why, and that a built provider talks to the scripted server.
#include "capabilities/coding/provider_factory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "capabilities/provider/config_settings.hpp"
#include "capabilities/provider/loopback_round.hpp"
#include "capabilities/provider/request_skeleton.hpp"
#include "peers/anthropic_sse.hpp"
#include "peers/chat_sse.hpp"
#include "peers/ollama_ndjson.hpp"
#include "peers/responses_sse.hpp"

namespace quorvel::capabilities::coding {
namespace {

namespace fs = std::filesystem;
using provider::test::LoopbackRound;
using test_peers::ScriptedReply;

// In the cases below, a model at this base needs a complete stored login unless it uses the
// messages dialect.
constexpr std::string_view kGatewayBase = "https://models-pre.verrow.dev/v1";

// Adds a private user data directory and a factory wired to it on top of the scripted server.
// Tests write a login there or leave it out, then build providers from hand-made models.
class ProviderFactoryTest : public LoopbackRound {
protected:
    void SetUp() override {
        // This override replaces the base version, so it has to be called explicitly.
        LoopbackRound::SetUp();
        // mkdtemp writes the generated name over the X characters, which needs a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvel-provider-factory-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dirs_.user_data_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dirs_.user_data_dir); }

    // An incomplete login keeps its token but has an empty user id, so a check of the token alone
    // would accept it.
    void store_login(bool complete) {
        // The temporary stream is closed at the end of this statement, so the file is fully
        // written before a factory is built.
        std::ofstream(dirs_.user_data_dir / "auth.toml")
            << "access_token = \"at-1\"\ntoken_type = \"Bearer\"\n\n[user]\nid = \"" << (complete ? "u-1" : "")
            << "\"\nusername = \"ann\"\n";
    }

    // Builds a new factory on each call from the current env_ and dirs_.
    ProviderFactory factory() const {
        const config::GatewaySettings gateway = config::GatewaySettings::from_env(env_);
        // gateway is captured by value because the callback outlives this function. Through this
        // and &env_ the factory also depends on the fixture, so it must not outlive the test.
        SignerFactory signer = [gateway, this](std::string_view base_url, const fs::path& dir) {
            return gateway_signer_for(base_url, dir, gateway, env_);
        };
        return ProviderFactory("quorvel-fallback/1", std::move(signer), dirs_, &env_);
    }

    // Leaves the retry limit, headers and context window at their defaults; tests set those they
    // care about.
    static config::ResolvedModel model(std::string protocol, std::string base_url) {
        config::ResolvedModel m;
        m.protocol = std::move(protocol);
        m.model = "m1";
        m.base_url = std::move(base_url);
        m.api_key = config::Secret("sk-test");
        return m;
    }

    // A built provider on the fixture's clock, so that retries do not wait.
    std::shared_ptr<provider::Provider> on_test_clock(const BuiltProvider& built) {
        // The reference form of dynamic_cast throws if the provider is not a BackendState, which
        // fails the test at once. The provider gets a pointer to the fixture's clock and must not
        // be used after the fixture is gone.
        dynamic_cast<provider::BackendState&>(*built.provider).set_clock(&clock_);
        return built.provider;
    }

    config::ProductDirs dirs_;
};

// Several names share the messages dialect. Names outside the table's known ones, such as
// "Anthropic" with a capital or the empty string, fall to chat.
TEST(ProviderDialect, ProtocolNamesAreComparedExactly) {
    const std::pair<const char*, ProviderDialect> cases[] = {
        {"claude", ProviderDialect::messages},      {"anthropic", ProviderDialect::messages},
        {"deepseek-messages", ProviderDialect::messages}, {"ollama", ProviderDialect::ollama},
        {"responses", ProviderDialect::responses},  {"openai", ProviderDialect::chat},
        {"Anthropic", ProviderDialect::chat},       {"", ProviderDialect::chat},
    };
    for (const auto& [protocol, dialect] : cases) EXPECT_EQ(provider_dialect(protocol), dialect) << protocol;
}

// Each row gives a model's settings and either the provider they must produce or the exact
// refusal. The rows cover base URLs with and without /v1, the output cap, retry limits and the
// gateway's login rules.
TEST_F(ProviderFactoryTest, ModelSettingsGiveTheDialectEndpointCapAndRetriesOrTheRefusal) {
    enum class Login { none, complete, incomplete };
    const struct Case {
        const char* what;
        std::string protocol;
        std::string base_url;  // a path on the scripted server, or a full URL
        std::uint64_t context_window;
        // Empty means the model sets no limit, and the rows then expect 3 attempts. Zero is
        // refused.
        std::optional<std::uint32_t> retry;
        bool headers;
        Login login;
        // This and the next three fields are not read in rows that expect a failure.
        ProviderDialect dialect;
        // Rows that begin with the port also catch a doubled /v1: "/v1/v1/messages" would satisfy
        // a plain "/v1/messages" ending, but not one that starts at the port.
        std::string endpoint;  // the endpoint's ending
        // The rows fit a quarter of the context window, rounded down and capped at 32768: 32003
        // gives 8000, 32004 gives 8001, and 200000 would give 50000 but stops at the cap.
        std::uint32_t tokens;
        std::uint32_t attempts;
        // When set, both the kind and the full message must match.
        std::optional<ProviderFailure> failure;
    } cases[] = {
        {"messages at a /v1 base", "anthropic", "/v1", 200000, {}, false, Login::none, ProviderDialect::messages,
         ":" + std::to_string(server_.port()) + "/v1/messages", 32768, 3, {}},
        {"messages at /v1/ with a slash", "claude", "/v1/", 32004, {}, false, Login::none, ProviderDialect::messages,
         "/v1/messages", 8001, 3, {}},
        {"deepseek messages", "deepseek-messages", "/v1/", 32003, 1, false, Login::none, ProviderDialect::messages,
         "/v1/messages", 8000, 1, {}},
        {"messages at the root", "anthropic", "", 32003, {}, false, Login::none, ProviderDialect::messages,
         ":" + std::to_string(server_.port()) + "/v1/messages", 8000, 3, {}},
        {"ollama", "ollama", "/", 64000, 5, false, Login::none, ProviderDialect::ollama, "/api/chat", 16000, 5, {}},
        {"responses", "responses", "/v1", 100000, {}, true, Login::none, ProviderDialect::responses, "/v1/responses",
         25000, 3, {}},
        {"chat", "openai", "/v1", 32003, {}, true, Login::none, ProviderDialect::chat, "/v1/chat/completions", 8000, 3,
         {}},
        {"a capital letter is another protocol", "Anthropic", "/v1", 200000, {}, false, Login::none,
         ProviderDialect::chat, "/v1/chat/completions", 32768, 3, {}},
        {"no attempt at all", "openai", "/v1", 200000, 0, false, Login::none, {}, "", 0, 0,
         ProviderFailure{ProviderFailureKind::configuration,
                         "invalid retry_max_attempts: expected at least 1 (1 disables automatic retries)"}},
        {"gateway without a login", "openai", std::string(kGatewayBase), 200000, {}, false, Login::none, {}, "", 0, 0,
         ProviderFailure{ProviderFailureKind::login, std::string(kGatewayLoginRequired)}},
        {"gateway with a login lacking its user", "responses", std::string(kGatewayBase), 200000, {}, false,
         Login::incomplete, {}, "", 0, 0, ProviderFailure{ProviderFailureKind::login, std::string(kGatewayLoginRequired)}},
        {"gateway with custom headers", "responses", std::string(kGatewayBase), 200000, {}, true, Login::complete, {},
         "", 0, 0,
         ProviderFailure{ProviderFailureKind::configuration, std::string(provider::kManagedHeadersRefused)}},
        {"gateway signed", "openai", std::string(kGatewayBase), 200000, {}, false, Login::complete,
         ProviderDialect::chat, "https://models-pre.verrow.dev/v1/chat/completions", 32768, 3, {}},
        {"the messages dialect is never signed", "anthropic", std::string(kGatewayBase), 200000, {}, true, Login::none,
         ProviderDialect::messages, "https://models-pre.verrow.dev/v1/messages", 32768, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the login left by an earlier row, so that no row depends on the order of the
        // table. Removing a file that is not there is no error.
        fs::remove(dirs_.user_data_dir / "auth.toml");
        if (c.login != Login::none) store_login(c.login == Login::complete);
        // A full https URL is used as it stands; anything else is a path on the scripted server.
        config::ResolvedModel m =
            model(c.protocol, c.base_url.starts_with("https://") ? c.base_url : server_.url(c.base_url));
        m.context_window = c.context_window;
        m.retry_max_attempts = c.retry;
        if (c.headers) m.headers = {{"X-Team", "blue"}};

        auto built = factory().build(m);
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<ProviderFailure>(built));
            EXPECT_EQ(std::get<ProviderFailure>(built).kind, c.failure->kind);
            EXPECT_EQ(std::get<ProviderFailure>(built).message, c.failure->message);
            // A refusal holds no BuiltProvider, so the checks below do not apply.
            continue;
        }
        // The message is evaluated only if the assertion fails. On success, std::get for the other
        // alternative would throw.
        ASSERT_TRUE(std::holds_alternative<BuiltProvider>(built)) << std::get<ProviderFailure>(built).message;
        const auto& b = std::get<BuiltProvider>(built);
        EXPECT_EQ(b.dialect, c.dialect);
        EXPECT_TRUE(b.endpoint.ends_with(c.endpoint)) << b.endpoint;
        EXPECT_EQ(b.max_output_tokens, c.tokens);
        EXPECT_EQ(b.retry.max_attempts, c.attempts);
        EXPECT_EQ(b.provider->context_window(), c.context_window);
    }
}

// Every dialect's request reaches the scripted server with the override model, the custom
// header and the fallback user agent.
TEST_F(ProviderFactoryTest, EachDialectSendsTheOverrideModelAndHeaders) {
    namespace ollama_peer = test_peers::ollama_ndjson;
    // Each dialect has its own stream format, so each row pairs a protocol with a reply in that
    // format and the path the request must hit.
    const struct {
        std::string protocol;
        std::string base;
        ScriptedReply reply;
        std::string target;
    } cases[] = {
        {"anthropic", "/v1", test_peers::anthropic_sse::reply(test_peers::anthropic_sse::text_transcript("hi")),
         "/v1/messages"},
        {"ollama", "", ollama_peer::reply({ollama_peer::content("hi"), ollama_peer::done("stop", 1, 1)}), "/api/chat"},
        {"responses", "/v1", test_peers::responses_sse::reply(test_peers::responses_sse::text_transcript("hi")),
         "/v1/responses"},
        {"openai", "/v1",
         test_peers::chat_sse::reply({test_peers::chat_sse::content("hi"), test_peers::chat_sse::finish("stop"),
                                      test_peers::chat_sse::done()}),
         "/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        config::ResolvedModel m = model(c.protocol, server_.url(c.base));
        m.headers = {{"X-Team", "blue"}};
        // The second argument takes the place of the model's own name, "m1".
        auto built = factory().build(m, std::string("m-override"));
        ASSERT_TRUE(std::holds_alternative<BuiltProvider>(built)) << std::get<ProviderFailure>(built).message;
        auto provider = on_test_clock(std::get<BuiltProvider>(built));
        EXPECT_EQ(provider->model(), "m-override");

        // The server keeps its requests across rows, so each row measures growth from this count.
        const std::size_t before = server_.requests().size();
        // The reply is queued before the round starts, ready for the request it triggers.
        server_.push(c.reply);
        auto got = events(*provider, {user("hello")});
        EXPECT_NE(provider::test::kinds(got).find("Text"), std::string::npos) << provider::test::kinds(got);
        const auto requests = server_.requests();
        // Exactly one new request means nothing was retried. The assertion also guarantees that
        // back() below has an element.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, c.target);
        // The header was set as X-Team and is looked up in lower case.
        EXPECT_EQ(requests.back().header("x-team"), "blue");
        // The model sets no user agent, so the one given to the factory's constructor is sent.
        EXPECT_EQ(requests.back().header("user-agent"), "quorvel-fallback/1");
        EXPECT_NE(requests.back().body.find("\"model\":\"m-override\""), std::string::npos) << requests.back().body;
    }
}

// Runs the same scripted pair, a 503 followed by a good answer, with the default limit and then
// with a limit of one attempt.
TEST_F(ProviderFactoryTest, AnUnavailableServiceIsRetriedUnlessRetriesAreOff) {
    const auto reply = [] {
        return test_peers::chat_sse::reply({test_peers::chat_sse::content("hi"), test_peers::chat_sse::finish("stop"),
                                            test_peers::chat_sse::done()});
    };
    config::ResolvedModel m = model("openai", server_.url("/v1"));
    auto retried = factory().build(m);
    ASSERT_TRUE(std::holds_alternative<BuiltProvider>(retried));
    server_.push(ScriptedReply::json(503, "{}"));
    server_.push(reply());
    auto got = run(*on_test_clock(std::get<BuiltProvider>(retried)), {user("hello")});
    ASSERT_TRUE(std::holds_alternative<std::vector<provider::StreamEvent>>(got))
        << std::get<provider::ProviderError>(got).message;
    // The first request met the 503 and the second got the answer.
    EXPECT_EQ(server_.requests().size(), 2u);

    // One attempt means no retry. A new provider is built so that the changed setting takes
    // effect.
    m.retry_max_attempts = 1;
    auto single = factory().build(m);
    ASSERT_TRUE(std::holds_alternative<BuiltProvider>(single));
    server_.push(ScriptedReply::json(503, "{}"));
    // This good reply should stay unused. Queuing it makes an unwanted retry succeed, which the
    // next assertion would catch.
    server_.push(reply());
    got = run(*on_test_clock(std::get<BuiltProvider>(single)), {user("hello")});
    ASSERT_TRUE(std::holds_alternative<provider::ProviderError>(got));
    EXPECT_EQ(std::get<provider::ProviderError>(got).http_status, 503);
    // The count is cumulative: two requests from the first provider and one from the second.
    EXPECT_EQ(server_.requests().size(), 3u);
}

}  // namespace
}  // namespace quorvel::capabilities::coding
