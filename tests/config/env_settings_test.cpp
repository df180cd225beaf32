// Endpoint, brand and feature settings read from a given environment snapshot.
#include "config/env_settings.hpp"

#include <gtest/gtest.h>
#include "support/env_of.hpp"

namespace quorvel::config {
namespace {

using test_support::env_of;

TEST(EnvUrlSetting, TrimsAndDropsEveryTrailingSlash) {
    struct Case { const char* what; std::optional<std::string> value; std::string expected; };
    const Case cases[] = {
        {"unset", std::nullopt, "https://d.example"},
        {"spaces and three slashes", "  https://p.example/x///  ", "https://p.example/x"},
        {"spaces only", "   ", "https://d.example"},
        {"a single slash", "/", "https://d.example"},
        {"no scheme is kept", "localhost:8080", "localhost:8080"},
        {"unicode space trimmed", "\u3000https://p.example\u00a0", "https://p.example"},
        {"not UTF-8 counts as unset", std::string("https://\xff"), "https://d.example"},
    };
    for (const auto& c : cases) {
        EnvSnapshot::Map m;
        // An unset case leaves the key out of the map, which is not the same as storing an empty
        // string.
        if (c.value) m["QUORVEL_APP_RELAY"] = *c.value;
        EXPECT_EQ(env_url_setting(env_of(m), "QUORVEL_APP_RELAY", "https://d.example"), c.expected) << c.what;
    }
}

TEST(EnvListSetting, SetButEmptyGivesNoEntries) {
    using V = std::vector<std::string>;
    // With no variable at all the built-in list applies, with its two entries in this order.
    EXPECT_EQ(env_list_setting(env_of({}), "QUORVEL_PLUGIN_MARKETPLACES", build::kPluginMarketplaces),
              (V{std::string(build::kOfficialMarketplaceRepo), std::string(build::kSeedSkillsRepo)}));
    // An empty value counts as a deliberate choice of no entries, so the built-in list must not
    // come back here.
    EXPECT_EQ(env_list_setting(env_of({{"QUORVEL_PLUGIN_MARKETPLACES", ""}}), "QUORVEL_PLUGIN_MARKETPLACES",
                               build::kPluginMarketplaces),
              V{});
    EXPECT_EQ(env_list_setting(env_of({{"QUORVEL_PLUGIN_MARKETPLACES", " , ,, "}}), "QUORVEL_PLUGIN_MARKETPLACES",
                               build::kPluginMarketplaces),
              V{});
    // Each piece between commas is trimmed, blank pieces are dropped and the written order is
    // kept.
    EXPECT_EQ(env_list_setting(env_of({{"QUORVEL_PLUGIN_AUTO_INSTALL", "https://a.git, ,  https://b.git "}}),
                               "QUORVEL_PLUGIN_AUTO_INSTALL", build::kPluginAutoInstallSources),
              (V{"https://a.git", "https://b.git"}));
}

TEST(EnvHostList, StripsDotsLowerCasesAndDropsEmpties) {
    using V = std::vector<std::string>;
    // One entry has a dot at each end and two empty pieces follow it, so a single cleaned host
    // remains.
    auto set = env_of({{"QUORVEL_TRUSTED_HOSTS", ".Git.Example.ORG.,,"}});
    EXPECT_EQ(env_host_list(set, build::kTrustedHosts), V{"git.example.org"});
    // The same variable replaces both host lists. Without it the two defaults differ, as the next
    // check shows.
    EXPECT_EQ(env_host_list(set, build::kTls12Hosts), V{"git.example.org"});
    EXPECT_NE(env_host_list(env_of({}), build::kTrustedHosts), env_host_list(env_of({}), build::kTls12Hosts));
    // An entry made only of dots strips down to nothing and is dropped. The variable is still set,
    // so the default list does not return.
    EXPECT_EQ(env_host_list(env_of({{"QUORVEL_TRUSTED_HOSTS", "..."}}), build::kTrustedHosts), V{});
}

TEST(EnvRelayEnabled, OnlyOffWordsTurnItOff) {
    struct Case { std::optional<std::string> value; bool on; };
    // The value is trimmed and compared without case, so "  OFF " turns the relay off. Unknown
    // words and an empty value leave it on, as does an unset variable.
    for (const auto& c : {Case{std::nullopt, true}, Case{"  OFF ", false}, Case{"No", false}, Case{"0", false},
                          Case{"false", false}, Case{"maybe", true}, Case{"yes", true}, Case{"", true}}) {
        EnvSnapshot::Map m;
        if (c.value) m["QUORVEL_ENABLE_RELAY"] = *c.value;
        EXPECT_EQ(env_relay_enabled(env_of(m)), c.on) << c.value.value_or("<unset>");
    }
}

TEST(BrevixProviderPrefix, ValidatedAndDerivedLists) {
    using V = std::vector<std::string>;
    auto p = env_brevix_provider_prefix(env_of({{"QUORVEL_BREVIX_PROVIDER_PREFIX", " Acme_2-x "}}));
    EXPECT_EQ(p, "Acme_2-x");
    // The configured prefix comes first and the built-in one stays in the list, so names starting
    // with either are known. The account names below use the configured prefix alone.
    EXPECT_EQ(provider_prefixes_for(p), (V{"Acme_2-x", "Verrow"}));
    EXPECT_EQ(provider_names_for(p), (V{"Acme_2-x", "Acme_2-x-anthropic", "Acme_2-x-ollama"}));
    // An inner space or a non-ASCII letter rejects the whole value. It is not repaired: "Ac me"
    // gives "Verrow", not "Acme".
    for (std::string bad : {"Ac me", "Acmé", "", "   "}) {
        auto q = env_brevix_provider_prefix(env_of({{"QUORVEL_BREVIX_PROVIDER_PREFIX", bad}}));
        EXPECT_EQ(q, "Verrow") << bad;
    }
    // When the prefix equals the built-in one it is listed once, not twice.
    EXPECT_EQ(provider_prefixes_for("Verrow"), V{"Verrow"});
    EXPECT_EQ(provider_names_for("Verrow"), (V{"Verrow", "Verrow-anthropic", "Verrow-ollama"}));
}

TEST(InterfaceNameOverrides, UntrimmedValueUnlessBlank) {
    // Trimming only decides whether the name is blank; the returned text keeps its outer spaces.
    EXPECT_EQ(brand_name_override(env_of({{"QUORVEL_BRAND_NAME", "  Acme  "}})), "  Acme  ");
    EXPECT_EQ(brand_name_override(env_of({{"QUORVEL_BRAND_NAME", "   "}})), std::nullopt);
    EXPECT_EQ(oauth_provider_name_override(env_of({{"QUORVEL_OAUTH_PROVIDER_NAME", "Acme SSO"}})), "Acme SSO");
    EXPECT_EQ(oauth_provider_name_override(env_of({})), std::nullopt);
}

TEST(HostMatches, ExactOrSubdomain) {
    std::vector<std::string> hosts{"verrow.dev"};
    EXPECT_TRUE(host_matches("verrow.dev", hosts));
    // A subdomain matches, and the host is compared without case.
    EXPECT_TRUE(host_matches("API.Verrow.dev", hosts));
    // The text before the listed name must end in a dot, so a shared ending alone is not enough.
    EXPECT_FALSE(host_matches("notverrow.dev", hosts));
    EXPECT_FALSE(host_matches("verrow.dev.evil.com", hosts));
}

TEST(OnceReadAccessors, DefaultsHaveNoTrailingSlash) {
    // These accessors take no snapshot, so only the form of each value is checked, not its text.
    for (const std::string* v : {&platform_server_url(), &brevix_api_base(), &brevix_llm_base_url(),
                                 &update_manifest_url(), &update_download_base(), &desktop_download_url(),
                                 &app_relay_url()}) {
        EXPECT_FALSE(v->empty());
        EXPECT_NE(v->back(), '/');
    }
    // The same stored object every time.
    EXPECT_EQ(&platform_server_url(), &platform_server_url());
    // A built-in and a configured prefix both give three names: the bare one and the -anthropic
    // and -ollama forms.
    EXPECT_EQ(brevix_provider_names().size(), 3u);
}

}  // namespace
}  // namespace quorvel::config
