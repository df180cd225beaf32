// Model discovery and the connection check: listing URLs and formats, the proxy test, the Ollama
// hint, and both against the scripted model server.
#include "capabilities/provider/discovery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/probe.hpp"
#include "loopback_round.hpp"

namespace quorvel::capabilities::provider::discovery {
namespace {

using test_peers::ScriptedReply;

TEST(Discovery, ListingUrls) {
    struct Case {
        const char* base;
        const char* type;
        const char* expected;  // or the error text
    } cases[] = {
        {"http://127.0.0.1:11434/", "ollama", "http://127.0.0.1:11434/api/tags"},
        {" https://api.example.com/v1/ ", "openai", "https://api.example.com/v1/models"},
        {"https://api.example.com/v1?x=1#top", "responses", "https://api.example.com/v1/models"},
        {"https://api.anthropic.test", "anthropic", "https://api.anthropic.test/v1/models?limit=1000"},
        {"https://api.anthropic.test/?beta=1", "anthropic", "https://api.anthropic.test/v1/models?limit=1000"},
        {"https://user:pw@api.example.com/v1", "openai", "model discovery URL must not contain credentials"},
        {"ftp://api.example.com/v1", "openai", "model discovery supports only http and https URLs"},
        {"https://api.example.com/v1", "claude", "https://api.example.com/v1/models"},
    };
    for (const auto& c : cases) {
        auto url = listing_url(c.base, c.type);
        EXPECT_EQ(url ? *url : url.error().message(), c.expected) << c.base << " " << c.type;
    }
    EXPECT_FALSE(listing_url("not a url", "openai"));
    EXPECT_FALSE(dialect_of("claude"));
    EXPECT_EQ(dialect_of(" Openai-Compat "), ListingDialect::openai);
}

std::string ids(const std::vector<DiscoveredModel>& models) {
    std::string out;
    for (auto& m : models) out += (out.empty() ? "" : ",") + m.id;
    return out;
}

TEST(Discovery, ModelLists) {
    auto openai = parse_model_list(ListingDialect::openai,
                                   R"({"object":"list","data":[{"id":"b"},{"id":"a","name":"A"},{"id":"b","name":"second"},{"id":" "}]})");
    ASSERT_TRUE(openai) << openai.error().message();
    EXPECT_EQ(ids(*openai), "a,b");
    EXPECT_EQ((*openai)[1].name, std::nullopt) << "the first of equal ids is kept";

    auto details = parse_model_list(ListingDialect::anthropic, R"({"data":[
        {"id":"m1","display_name":"Model One","context_window":0,"context_length":8192,"max_tokens":0},
        {"id":"m2","context_length":8192,"max_output_tokens":1024,"max_tokens":9,"input_modalities":["text","image"]},
        {"id":"m3","input_modalities":["text"],"effort":{"supported_levels":["low","medium"],"default_level":"high"}},
        {"id":"m4","effort":{"supported_levels":["low","high"],"default_level":"high"}}]})");
    ASSERT_TRUE(details) << details.error().message();
    const auto& m = *details;
    EXPECT_EQ(m[0].name, "Model One");
    EXPECT_EQ(m[0].context_window, std::nullopt);
    EXPECT_EQ(m[0].max_tokens, std::nullopt);
    EXPECT_EQ(m[0].supports_vision, std::nullopt);
    EXPECT_EQ(m[1].context_window, 8192u);
    EXPECT_EQ(m[1].max_tokens, 1024u);
    EXPECT_EQ(m[1].supports_vision, true);
    EXPECT_EQ(m[2].supports_vision, false);
    EXPECT_EQ(m[2].reasoning_effort_levels, (std::vector<std::string>{"low", "medium"}));
    EXPECT_EQ(m[2].reasoning_effort, std::nullopt);
    EXPECT_EQ(m[3].reasoning_effort, "high");

    auto ollama = parse_model_list(ListingDialect::ollama,
                                   R"({"models":[{"name":"qwen3:8b"},{"name":"x","model":"llama3:latest"},{"size":1}]})");
    ASSERT_TRUE(ollama);
    EXPECT_EQ(ids(*ollama), "llama3:latest,qwen3:8b");

    std::string many = R"({"data":[)";
    for (int i = 2499; i >= 0; --i) many += (i == 2499 ? "" : ",") + std::string(R"({"id":"m)") + std::to_string(10000 + i) + "\"}";
    many += "]}";
    auto cut = parse_model_list(ListingDialect::openai, many);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), kMaxModels);
    EXPECT_EQ(cut->front().id, "m10000");
    EXPECT_EQ(cut->back().id, "m11999");

    for (const char* bad : {R"({"data":[{"id":"a","id":"b"}]})", R"({"models":[]})", R"({"data":{}})",
                            R"({"data":[{"id":1}]})", R"({"data":[{"id":"a","context_window":-1}]})", "<html>"}) {
        auto r = parse_model_list(ListingDialect::openai, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Model listing has no valid data array; enter the model manually");
    }
    EXPECT_EQ(parse_model_list(ListingDialect::ollama, R"({"data":[]})").error().message(),
              "Ollama model listing has no valid models array");
}

TEST(Discovery, OllamaEntriesBecomeModelsOneStepAtATime) {
    const std::vector<OllamaModelEntry> entries{
        {"name-only", std::nullopt}, {std::nullopt, std::nullopt}, {"named", "tagged:7b"}, {std::nullopt, std::nullopt}};
    std::span<const OllamaModelEntry> cursor(entries);
    auto first = ollama_entry_to_model(cursor);
    ASSERT_TRUE(first);
    DiscoveredModel expected;
    expected.id = "name-only";
    EXPECT_EQ(*first, expected);  // every other field absent
    EXPECT_EQ(cursor.size(), 3u);
    auto second = ollama_entry_to_model(cursor);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "tagged:7b");  // `model` wins over `name`
    EXPECT_EQ(cursor.size(), 1u);
    EXPECT_FALSE(ollama_entry_to_model(cursor));  // an entry with neither is skipped, then the end
    EXPECT_TRUE(cursor.empty());
}

TEST(Discovery, ProxyApplies) {
    const EnvSnapshot none = EnvSnapshot::from_map({});
    const EnvSnapshot proxied = EnvSnapshot::from_map(
        {{"HTTPS_PROXY", " "}, {"https_proxy", "http://proxy:3128"}, {"NO_PROXY", "localhost, .corp.example, [::1], 10.0.0.1"}});
    const EnvSnapshot switched_off = EnvSnapshot::from_map({{"HTTP_PROXY", "http://proxy:3128"}, {"QUORVEL_PROXY_MODE", "no_proxy"}});
    config::ProxyConfig explicit_off;
    explicit_off.mode = config::ProxyMode::no_proxy;
    config::ProxyConfig explicit_all;
    explicit_all.mode = config::ProxyMode::default_proxy;
    explicit_all.all = "socks5://proxy:1080";
    explicit_all.no_proxy = "*";
    config::ProxyConfig explicit_http;
    explicit_http.mode = config::ProxyMode::default_proxy;
    explicit_http.http = "http://proxy:3128";

    struct Case {
        const char* url;
        std::optional<config::ProxyConfig> proxy;
        const EnvSnapshot* env;
        bool expected;
    } cases[] = {
        {"https://models.example.com/v1", std::nullopt, &none, false},
        {"https://models.example.com/v1", std::nullopt, &proxied, true},
        {"http://models.example.com/v1", std::nullopt, &proxied, false},  // no HTTP proxy
        {"https://LOCALHOST:11434/api/tags", std::nullopt, &proxied, false},
        {"https://gpu.corp.example/api/tags", std::nullopt, &proxied, false},
        {"https://corpexample.com/api/tags", std::nullopt, &proxied, true},
        {"https://[::1]:11434/api/tags", std::nullopt, &proxied, false},
        {"https://10.0.0.2/api/tags", std::nullopt, &proxied, true},
        {"http://models.example.com/v1", std::nullopt, &switched_off, false},
        {"https://models.example.com/v1", explicit_off, &proxied, false},
        {"https://models.example.com/v1", explicit_all, &none, false},
        {"http://models.example.com/v1", explicit_http, &none, true},
        {"https://models.example.com/v1", explicit_http, &proxied, false},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_applies(c.url, c.proxy, *c.env), c.expected) << c.url;
}

// A loopback port nobody listens on.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class DiscoveryRound : public test::LoopbackRound {
protected:
    static ListingRequest request(std::string base, std::string type, std::string key, HeaderList headers) {
        ListingRequest r;
        r.base_url = std::move(base);
        r.provider_type = std::move(type);
        r.api_key = std::move(key);
        r.custom_headers = std::move(headers);
        return r;
    }
    std::variant<std::vector<DiscoveredModel>, ListingFailure> list(ListingRequest r) {
        r.env = &env_;
        return runtime_.block_on(list_models(std::move(r)));
    }
    ListingFailure failed(ListingRequest r) {
        auto got = list(std::move(r));
        if (auto* models = std::get_if<0>(&got)) {
            ADD_FAILURE() << "listed " << ids(*models);
            return {};
        }
        return std::get<ListingFailure>(got);
    }
};

TEST_F(DiscoveryRound, EachListingDialect) {
    server_.push(ScriptedReply::json(200, R"({"object":"list","data":[{"id":"gpt-b"},{"id":"gpt-a"}]})"));
    server_.push(ScriptedReply::json(200, R"({"data":[{"id":"claude-x","display_name":"Claude X"}],"has_more":false})"));
    server_.push(ScriptedReply::json(200, R"({"models":[{"name":"qwen3:8b","model":"qwen3:8b","size":5}]})"));

    auto openai = list(request(server_.url("/v1/"), "openai", " sk-list ", {{"X-Team", "blue"}}));
    ASSERT_TRUE(std::holds_alternative<std::vector<DiscoveredModel>>(openai));
    EXPECT_EQ(ids(std::get<0>(openai)), "gpt-a,gpt-b");
    auto anthropic = list(request(server_.url(""), "anthropic", "sk-ant", {}));
    ASSERT_TRUE(std::holds_alternative<std::vector<DiscoveredModel>>(anthropic));
    EXPECT_EQ(std::get<0>(anthropic)[0].name, "Claude X");
    auto ollama = list(request(server_.url("/"), "ollama", "", {}));
    ASSERT_TRUE(std::holds_alternative<std::vector<DiscoveredModel>>(ollama));
    EXPECT_EQ(ids(std::get<0>(ollama)), "qwen3:8b");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/models");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-list");
    EXPECT_EQ(requests[0].header("x-team"), "blue");
    EXPECT_EQ(requests[1].target, "/v1/models?limit=1000");
    EXPECT_EQ(requests[1].header("x-api-key"), "sk-ant");
    EXPECT_EQ(requests[1].header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(requests[1].header("authorization"));
    EXPECT_EQ(requests[2].target, "/api/tags");
    EXPECT_FALSE(requests[2].header("authorization"));
}

TEST_F(DiscoveryRound, FailuresOfAListing) {
    EXPECT_EQ(failed(request(server_.url("/v1"), "claude", "", {})).message,
              "This provider protocol has no supported model listing; enter the model manually");

    server_.push(ScriptedReply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-wrong"}})"));
    ListingFailure refused = failed(request(server_.url("/v1"), "openai", "sk-wrong", {}));
    EXPECT_EQ(refused.http_status, 401);
    EXPECT_NE(refused.message.find("HTTP 401"), std::string::npos) << refused.message;
    EXPECT_EQ(refused.message.find("sk-wrong"), std::string::npos) << refused.message;

    // A refusal echoing the key right where the shown text is cut still shows none of it.
    const std::string long_key = "sk-" + std::string(40, 'q');
    server_.push(ScriptedReply::text(403, std::string(openai_compat::kErrorTextLimit - 10, '.') + long_key));
    ListingFailure echoed = failed(request(server_.url("/v1"), "openai", long_key, {}));
    EXPECT_EQ(echoed.message.find("sk-qqq"), std::string::npos) << echoed.message;

    server_.push(ScriptedReply::json(200, std::string(kMaxListingBytes + 1, ' ')));
    EXPECT_EQ(failed(request(server_.url("/v1"), "openai", "", {})).message,
              "model listing exceeds the 4 MiB response limit; check the API key");

    server_.push(ScriptedReply::text(200, "<html>login</html>", "text/html"));
    EXPECT_EQ(failed(request(server_.url("/v1"), "openai", "", {})).message,
              "Model listing has no valid data array; enter the model manually");

    ScriptedReply silent;
    silent.stall_before_headers = true;
    server_.push(silent);
    ListingRequest slow = request(server_.url("/v1"), "openai", "", {});
    slow.time_limit = std::chrono::milliseconds(200);
    EXPECT_EQ(failed(std::move(slow)).message, "Model discovery timed out");
}

TEST_F(DiscoveryRound, AnOllamaServerThatIsNotRunning) {
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    ListingFailure direct = failed(request(base + "/", "ollama", "", {}));
    ASSERT_TRUE(direct.ollama);
    EXPECT_EQ(direct.ollama->base_url, base);
    EXPECT_TRUE(direct.ollama->loopback);
    EXPECT_NE(direct.message.find("ollama serve"), std::string::npos) << direct.message;

    // The same behind a proxy that would carry it: the proxy is what failed, so no hint.
    env_ = EnvSnapshot::from_map({{"http_proxy", base}});
    ListingFailure proxied = failed(request("http://gpu.example.internal:11434/", "ollama", "", {}));
    EXPECT_FALSE(proxied.ollama);
    EXPECT_EQ(proxied.message, "Could not reach the model endpoint");

    SendError refused;
    refused.kind = SendError::Kind::connect;
    auto remote = ollama_unreachable_hint("http://gpu.example.internal:11434/api/tags", ListingDialect::ollama, refused, false);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->base_url, "http://gpu.example.internal:11434");
    EXPECT_FALSE(remote->loopback);
    EXPECT_FALSE(ollama_unreachable_hint("http://localhost:11434/models", ListingDialect::openai, refused, false));
    SendError timeout;
    timeout.kind = SendError::Kind::timeout;
    EXPECT_FALSE(ollama_unreachable_hint("http://localhost:11434/api/tags", ListingDialect::ollama, timeout, false));
}

class ConnectionCheckRound : public test::LoopbackRound {
protected:
    Result<probe::ConnectionCheck> check(std::string base, std::optional<std::string> model = std::nullopt,
                                         HeaderList headers = {}) {
        probe::ProbeSettings s;
        s.base_url = std::move(base);
        s.api_key = "sk-probe";
        s.model = std::move(model);
        s.custom_headers = std::move(headers);
        s.env = &env_;
        return runtime_.block_on(probe::check_connection(std::move(s), std::nullopt));
    }
};

TEST_F(ConnectionCheckRound, SixOutcomes) {
    using Kind = probe::ConnectionCheck::Kind;
    const std::string base = server_.url("/v1");
    const std::string shown = base + "/chat/completions";
    const std::string with_secrets = "http://user:pw@127.0.0.1:" + std::to_string(server_.port()) + "/v1/";

    server_.push(ScriptedReply::json(400, R"({"error":{"message":"'messages' must not be empty"}})"));
    auto ok = check(with_secrets);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->kind, Kind::ok);
    EXPECT_EQ(ok->url, shown);
    EXPECT_EQ(ok->kind_word(), "ok");
    EXPECT_EQ(ok->message(i18n::UiLanguage::English),
              "✓ Connection check: " + shown + " answers as an OpenAI-compatible endpoint.");
    EXPECT_EQ(ok->message(i18n::UiLanguage::Chinese), "✓ 连通检测：" + shown + " 能按 OpenAI 兼容接口正常应答。");
    auto sent = nlohmann::json::parse(server_.requests().back().body);
    EXPECT_EQ(sent.dump(), R"({"max_tokens":1,"messages":[],"model":"quorvel-probe","stream":false})");
    EXPECT_EQ(server_.requests().back().body, R"({"model":"quorvel-probe","messages":[],"max_tokens":1,"stream":false})");
    EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer sk-probe");

    server_.push(ScriptedReply::json(401, R"({"error":{"message":"bad key"}})"));
    auto key = check(base, "m1");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->kind, Kind::key_rejected);
    EXPECT_EQ(key->status, 401);
    EXPECT_EQ(key->message(i18n::UiLanguage::English),
              "⚠ Connection check: the address " + shown + " is right, but the API key was refused (HTTP 401) — check the key.");

    server_.push(ScriptedReply::json(404, R"({"error":{"message":"The model `m9` does not exist","code":"model_not_found"}})"));
    auto missing = check(base, "m9");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, Kind::model_missing);
    EXPECT_EQ(missing->message(i18n::UiLanguage::Chinese),
              "⚠ 连通检测：地址 " + shown + " 和 key 都没问题，但服务端说模型「m9」不存在——请检查模型名。");

    // Without a configured model the same answer means the address and the key were accepted.
    server_.push(ScriptedReply::json(404, R"({"error":{"message":"The model `quorvel-probe` does not exist","code":"model_not_found"}})"));
    EXPECT_EQ(check(base)->kind, Kind::ok);

    server_.push(ScriptedReply::json(500, R"({"error":{"message":"upstream exploded, key sk-probe"}})"));
    auto odd = check(base, "m1");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->kind, Kind::unexpected);
    EXPECT_EQ(odd->status, 500);
    EXPECT_EQ(odd->error_text.find("sk-probe"), std::string::npos) << odd->error_text;

    const std::string nobody = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
    auto unreachable = check(nobody);
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->kind, Kind::unreachable);
    EXPECT_EQ(unreachable->url, nobody + "/chat/completions");
    EXPECT_FALSE(unreachable->error_text.empty());

    auto bad = check(base, "m1", {{"bad header", "x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), probe::kInvalidHeaders);
}

TEST_F(ConnectionCheckRound, AWrongPathAndItsSuggestion) {
    using Kind = probe::ConnectionCheck::Kind;
    const std::string base = server_.url("");
    // 404 at the base; the suggested base answers 401, so it is the right path with a wrong key.
    server_.push(ScriptedReply::text(404, "not found"));
    server_.push(ScriptedReply::json(401, R"({"error":{"message":"bad key"}})"));
    auto offered = check(base, "m1");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->kind, Kind::wrong_path);
    EXPECT_EQ(offered->url, base + "/chat/completions");
    EXPECT_EQ(offered->returned, "HTTP 404");
    EXPECT_EQ(offered->suggestion, base + "/v1");
    EXPECT_EQ(offered->message(i18n::UiLanguage::English),
              "✗ Connection check: " + base + "/chat/completions is not an OpenAI-compatible endpoint (it returned HTTP "
              "404). Change the base_url to " + base + "/v1 — that one answered.");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v1/chat/completions");

    // Both 404: no suggestion.
    server_.push(ScriptedReply::text(404, "not found"));
    server_.push(ScriptedReply::text(404, "not found"));
    auto none = check(base, "m1");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, Kind::wrong_path);
    EXPECT_FALSE(none->suggestion);
    EXPECT_NE(none->message(i18n::UiLanguage::English).find("may be missing or have the wrong version path"), std::string::npos);

    // A base that already names a version is not second-guessed.
    server_.push(ScriptedReply::text(404, "not found"));
    auto versioned = check(server_.url("/api/v4"), "m1");
    ASSERT_TRUE(versioned);
    EXPECT_FALSE(versioned->suggestion);
    EXPECT_EQ(server_.requests().size(), 5u);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::discovery
