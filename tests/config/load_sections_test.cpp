// What the loads do around the section readers: brand names from the environment, and
// values that look like former defaults kept as written.
#include "config/load.hpp"

#include "config_test_support.hpp"
#include "support/env_of.hpp"

namespace quorvel::config {
namespace {

using test_support::env_of;

TEST(LoadSections, BrandNamesFromTheEnvironment) {
    const std::string text = "[ui]\nbrand_name = \"File brand\"\n";
    EnvSnapshot set = env_of({{"QUORVEL_BRAND_NAME", " Acme "}, {"QUORVEL_OAUTH_PROVIDER_NAME", "Acme SSO"}});
    auto lenient = parse_config_text(text, set);
    ASSERT_TRUE(lenient) << lenient.error().to_string();
    EXPECT_EQ(lenient->config.ui.brand_name, " Acme ");
    EXPECT_EQ(lenient->config.ui.oauth_provider_name, "Acme SSO");
    auto strict = parse_config_text_strict(text, set);
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->ui.brand_name, " Acme ");

    for (const char* blank : {"", "   "}) {
        auto kept = parse_config_text(text, env_of({{"QUORVEL_BRAND_NAME", blank}}));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->config.ui.brand_name, "File brand");
        EXPECT_EQ(kept->config.ui.oauth_provider_name, "Verrow OAuth");
    }
    // The strict reader alone takes the file as written.
    EXPECT_EQ(read_ok(text).ui.brand_name, "File brand");
}

// Enabling both LSP switches and choosing a round cap of 200 are settings the editor offers;
// a load must give them back as set.
TEST(LoadSections, FormerDefaultsAreNotRewrittenByLoads) {
    const std::string text = "[lsp]\nenabled = true\nauto_detect = true\n[coding]\nmax_rounds = 200\n";
    EnvSnapshot env;
    auto lenient = parse_config_text(text, env);
    ASSERT_TRUE(lenient);
    auto strict = parse_config_text_strict(text, env);
    ASSERT_TRUE(strict);
    for (const Config* c : {&lenient->config, &*strict}) {
        EXPECT_TRUE(c->lsp.enabled);
        EXPECT_TRUE(c->lsp.auto_detect);
        EXPECT_EQ(c->coding.max_rounds, 200u);
    }
}

TEST(LoadSections, LegacyResetsForAOneTimeMigration) {
    LspConfig former;
    former.enabled = true;
    former.auto_detect = true;
    EXPECT_TRUE(reset_legacy_lsp_default(former));
    EXPECT_EQ(former, LspConfig{});

    LspConfig tuned = read_ok("[lsp]\nenabled = true\nauto_detect = true\ndiagnostics_settle_delay_ms = 151").lsp;
    EXPECT_FALSE(reset_legacy_lsp_default(tuned));
    EXPECT_TRUE(tuned.enabled && tuned.auto_detect);
    LspConfig with_server = read_ok("[lsp]\nenabled = true\nauto_detect = true\n[lsp.servers.py]\ncommand = \"p\"").lsp;
    EXPECT_FALSE(reset_legacy_lsp_default(with_server));

    for (std::uint32_t rounds : {199u, 200u, 201u}) {
        CodingConfig c;
        c.max_rounds = rounds;
        EXPECT_EQ(reset_legacy_round_limit(c), rounds == 200);
        EXPECT_EQ(c.max_rounds, rounds == 200 ? 0u : rounds);
    }
}

TEST(LoadSections, LenientLoadFailsOnASectionFault) {
    for (std::string_view text : {"[ui]\ntheme = \"Dark\"", "[tools.search]\ntimeout_secs = -1",
                                  "[lsp.servers.rs]\nargs = []", "[compaction]\ntoken_limit = 0"}) {
        auto r = parse_config_text(text, EnvSnapshot{});
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string().rfind("Failed to parse config: ", 0), 0u) << r.error().to_string();
    }
    // Dates are text for text keys in the lenient reading, in sections too.
    auto dated = parse_config_text("[datalog]\ndir = 2024-01-02\n[ui]\nbrand_name = 2024-01-02\n", EnvSnapshot{});
    ASSERT_TRUE(dated) << dated.error().to_string();
    EXPECT_EQ(dated->config.datalog.dir, "2024-01-02");
    EXPECT_EQ(dated->config.ui.brand_name, "2024-01-02");
}

}  // namespace
}  // namespace quorvel::config
