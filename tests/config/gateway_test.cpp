// Subscription-provider names, gateway addresses and the provider and model gateway tests.
#include "config/gateway.hpp"

#include <gtest/gtest.h>

#include "config/presets.hpp"
#include "config_test_support.hpp"

namespace quorvel::config {
namespace {

// Builds settings from the given variables alone, so the real environment has no influence on
// these tests.
GatewaySettings settings_of(EnvSnapshot::Map vars) {
    return GatewaySettings::from_env(EnvSnapshot::from_map(std::move(vars)));
}

TEST(GatewaySettings, DefaultsAndOverrides) {
    GatewaySettings plain = settings_of({});
    EXPECT_EQ(plain.provider_prefixes, (std::vector<std::string>{"Verrow"}));
    EXPECT_EQ(plain.provider_names,
              (std::vector<std::string>{"Verrow", "Verrow-anthropic", "Verrow-ollama"}));
    EXPECT_EQ(plain.llm_base_url, build::kModelGatewayBaseUrl);

    // The prefix and the address are independent variables; setting one does not need the other.
    GatewaySettings acme = settings_of({{"QUORVEL_BREVIX_PROVIDER_PREFIX", "Acme"},
                                        {"QUORVEL_BREVIX_LLM_BASE_URL", " https://llm.acme.test/v1/ "}});
    // The built-in prefix stays recognised after the configured one, but the names list is built
    // from "Acme" only, which is why its third entry is "Acme-ollama".
    EXPECT_EQ(acme.provider_prefixes, (std::vector<std::string>{"Acme", "Verrow"}));
    EXPECT_EQ(acme.provider_names.at(2), "Acme-ollama");
    // The outer spaces and then the final slash are removed, so a path can be appended with its
    // own slash.
    EXPECT_EQ(acme.llm_base_url, "https://llm.acme.test/v1");
}

TEST(BrevixProvider, NamesAndAccountNames) {
    GatewaySettings plain = settings_of({});
    GatewaySettings acme = settings_of({{"QUORVEL_BREVIX_PROVIDER_PREFIX", "Acme"}});
    struct Case { std::string_view name; bool plain, acme; };
    const Case cases[] = {
        {"Verrow", true, true},
        {"Verrow-anthropic", true, true},
        {"Verrow-", true, true},
        {"VerrowX", false, false},
        {"verrow", false, false},
        {"MyVerrow", false, false},
        {"", false, false},
        {"Acme", false, true},
        {"Acme-ollama", false, true},
        {"Acme2", false, false},
    };
    // A name belongs when it equals a known prefix or continues it with "-". So "Verrow-" counts
    // with nothing after the dash, while "VerrowX" and "Acme2" do not, and case matters. The
    // "Verrow" names stay true under the Acme settings because both prefixes are known there.
    for (const auto& c : cases) {
        EXPECT_EQ(is_brevix_provider(c.name, plain), c.plain) << c.name;
        EXPECT_EQ(is_brevix_provider(c.name, acme), c.acme) << c.name;
    }

    struct Account { std::string_view type, plain, acme; };
    const Account accounts[] = {
        {"claude", "Verrow-anthropic", "Acme-anthropic"},
        {"anthropic", "Verrow-anthropic", "Acme-anthropic"},
        {"ollama", "Verrow-ollama", "Acme-ollama"},
        {"openai", "Verrow", "Acme"},
        {"responses", "Verrow", "Acme"},
        {"deepseek-messages", "Verrow", "Acme"},
        {"Anthropic", "Verrow", "Acme"},
        {"", "Verrow", "Acme"},
    };
    // The account type selects the suffix: claude and anthropic share one, ollama has its own, and
    // other types get the bare prefix. Types are matched exactly, so "Anthropic" falls to the bare
    // name. Under the Acme settings new names use Acme, although Verrow names are still
    // recognised.
    for (const auto& a : accounts) {
        EXPECT_EQ(brevix_account_name(a.type, plain), a.plain) << a.type;
        EXPECT_EQ(brevix_account_name(a.type, acme), a.acme) << a.type;
    }
}

// Only https addresses count, and the whole host must equal a listed one. Subdomains do not match
// here, unlike in host_matches. Scheme and host are compared without case, outer whitespace is
// trimmed, and the path, query and port do not affect a built-in host.
TEST(GatewayUrl, BuiltInHosts) {
    GatewaySettings plain = settings_of({});
    struct Case { std::string_view url; bool gateway; };
    const Case cases[] = {
        {"https://models.verrow.dev/v1", true},
        {"https://models.verrow.dev", true},
        {"https://MODELS.Verrow.dev/v1", true},
        {"https://models.verrow.dev:8443/v1", true},
        {"https://models.verrow.dev/v1?x=1#part", true},
        {" https://models.verrow.dev/v1\n", true},
        {"HTTPS://models.verrow.dev/v1", true},
        {"https://user@models.verrow.dev/v1", true},
        {"https://models-pre.verrow.dev/v1", true},
        {"https://ai-gateway.daskel.dev/api", true},
        {"http://models.verrow.dev/v1", false},
        {"wss://models.verrow.dev/v1", false},
        {"https://models.verrow.dev.evil.test/v1", false},
        {"https://evil.test/models.verrow.dev", false},
        {"https://models.verrow.dev@evil.test/v1", false},
        {"https://sub.models.verrow.dev/v1", false},
        {"https://verrow.dev/v1", false},
        {"https://api.openai.com/v1", false},
        {"models.verrow.dev/v1", false},
        {"https:///v1", false},
        {"https://models.verrow.dev:99999/v1", false},
        {"https://models verrow.dev", false},
        {"https://models.verrow.dev\\@evil.test/v1", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_gateway_url(c.url, plain), c.gateway) << c.url;
}

TEST(GatewayUrl, ConfiguredAddressComparesHostAndPort) {
    // No port is written, so the https default of 443 applies. That is why the case with an
    // explicit :443 matches this one and not the address on 8443.
    GatewaySettings own = settings_of({{"QUORVEL_BREVIX_LLM_BASE_URL", "https://llm.acme.test/v1"}});
    GatewaySettings ported = settings_of({{"QUORVEL_BREVIX_LLM_BASE_URL", "https://llm.acme.test:8443"}});
    // A configured http address never makes a gateway, not even for a URL that is identical in
    // scheme and host.
    GatewaySettings plain_http = settings_of({{"QUORVEL_BREVIX_LLM_BASE_URL", "http://llm.acme.test"}});
    // An address that cannot be parsed matches nothing, and the built-in hosts keep working beside
    // it.
    GatewaySettings broken = settings_of({{"QUORVEL_BREVIX_LLM_BASE_URL", "::"}});
    struct Case { std::string_view url; bool own, ported, plain_http, broken; };
    const Case cases[] = {
        {"https://llm.acme.test/other", true, false, false, false},
        {"https://llm.acme.test:443/v1", true, false, false, false},
        {"https://LLM.acme.test/v1", true, false, false, false},
        {"https://llm.acme.test:8443/v1", false, true, false, false},
        {"http://llm.acme.test/v1", false, false, false, false},
        {"https://other.acme.test/v1", false, false, false, false},
        // Built-in hosts stay gateways whatever is configured, on any port.
        {"https://models.verrow.dev:444/v1", true, true, true, true},
    };
    for (const auto& c : cases) {
        // The four checks below carry no message of their own, so the trace names the URL that
        // failed.
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_gateway_url(c.url, own), c.own);
        EXPECT_EQ(is_gateway_url(c.url, ported), c.ported);
        EXPECT_EQ(is_gateway_url(c.url, plain_http), c.plain_http);
        EXPECT_EQ(is_gateway_url(c.url, broken), c.broken);
    }
}

// Each table isolates one way to reach a decision: gw has no address and relies on its preset,
// gw_http overrides that preset with http, and gw_custom has another provider but a gateway
// address. The account "nowhere" has no table, to cover a dangling reference.
constexpr std::string_view kGatewayConfig = R"toml(
[provider_accounts.gw]
provider = "verrow"

[provider_accounts.gw_http]
provider = "verrow"
base_url = "http://models.verrow.dev/v1"

[provider_accounts.gw_custom]
provider = "openai-compatible"
base_url = "https://models-pre.verrow.dev/v1"

[provider_accounts.custom]
provider = "openai-compatible"

[provider_accounts.ds]
provider = "deepseek"

[providers.legacy_gw]
type = "openai"
model = "x"
base_url = "https://models.verrow.dev/v1"

[providers.legacy_plain]
type = "openai"
model = "x"

[models.sub]
account = "Verrow-anthropic"
model = "claude-sonnet-4"

[models.on_gw]
account = "gw"
model = "m"

[models.on_ds]
account = "ds"
model = "m"

[models.on_missing]
account = "nowhere"
model = "m"
)toml";

TEST(GatewayUse, ProvidersAndModelsByName) {
    // One config serves all the cases, each asked twice: once as a provider name and once as a
    // model name.
    Config config = read_ok(kGatewayConfig);
    GatewaySettings plain = settings_of({});
    struct Case { std::string_view name; bool provider, model; };
    const Case cases[] = {
        {"gw", true, false},            // accounts are not consulted by selection name
        {"gw_http", false, false},
        {"gw_custom", true, false},
        {"custom", false, false},
        {"ds", false, false},
        {"legacy_gw", true, true},
        {"legacy_plain", false, false},
        {"Verrow", true, true},
        {"Verrow-anthropic", true, true},
        {"sub", false, true},           // its account is a subscription name with no table
        {"on_gw", false, true},
        {"on_ds", false, false},
        {"on_missing", false, false},
        {"unknown", false, false},
    };
    for (const auto& c : cases) {
        // The address decides, not the provider id. A written base_url wins over the preset, so
        // gw_http is false although its provider is "verrow", and gw_custom is true although its
        // provider is not.
        EXPECT_EQ(provider_uses_gateway(config, c.name, plain), c.provider) << c.name;
        // A model is followed to its account: on_gw leads to gw and its preset address, while
        // on_missing leads nowhere and gives false. A legacy provider table names its own model,
        // so legacy_gw answers to both questions.
        EXPECT_EQ(model_uses_gateway(config, c.name, plain), c.model) << c.name;
    }
}

TEST(Presets, BookRowsForResolution) {
    // The gateway preset's default address is the first built-in gateway host.
    ASSERT_TRUE(preset_or_default("verrow").default_base_url);
    // Ties the preset table to the gateway host list. Account gw in the test above has no address
    // of its own and depends on this link.
    EXPECT_TRUE(is_gateway_url(*preset_or_default("verrow").default_base_url, settings_of({})));
    EXPECT_EQ(kBuiltinGatewayHosts[0], build::kModelGatewayHost);

    // These rules run over the whole preset table, so a newly added preset has to meet them as
    // well.
    for (const auto& preset : provider_presets()) {
        SCOPED_TRACE(preset.id);
        // Ollama is the one preset that works without a key.
        EXPECT_EQ(preset.requires_api_key, preset.id != "ollama");
        EXPECT_NE(preset.model_source, ModelSource::embedded);
        if (preset.default_base_url) {
            EXPECT_FALSE(preset.default_base_url->ends_with("/"));
            // An equality of two conditions, so it checks both ways: ollama must use plain http,
            // and no other preset may.
            EXPECT_EQ(preset.default_base_url->starts_with("http://"), preset.id == "ollama");
        }
    }
    EXPECT_EQ(*preset_or_default("deepseek").default_base_url, "https://api.deepseek.com/v1");
    EXPECT_TRUE(preset_or_default("taotoken").default_base_url->ends_with("/api/v1"));
    // The two minimax presets must keep separate addresses; merging them would send one plan to
    // the other's endpoint.
    EXPECT_NE(*preset_or_default("minimax").default_base_url,
              *preset_or_default("minimax-token-plan").default_base_url);
    EXPECT_EQ(model_source_word(preset_or_default("deepseek").model_source), "discovery_api");
    EXPECT_EQ(model_source_word(preset_or_default("zhipu").model_source), "manual");
    // No preset uses this source, as the loop above checks, yet it still needs its word.
    EXPECT_EQ(model_source_word(ModelSource::embedded), "embedded");
}

}  // namespace
}  // namespace quorvel::config
