// Credentials in configuration text are masked before any of its lines is shown.
#include "config/secret_mask.hpp"

#include <gtest/gtest.h>

#include "config/load.hpp"
#include "config/load_config.hpp"

namespace quorvel::config {
namespace {

TEST(SecretMask, EveryFormOfCredentialIsMaskedAndNothingElse) {
    const struct {
        std::string text, masked;
    } cases[] = {
        {"api_key = \"sk-1\"\nmodel = \"m\"\n", "api_key = \"****\"\nmodel = \"m\"\n"},
        {"[providers.p]\napi_key = 'sk-1' # note\n", "[providers.p]\napi_key = '****' # note\n"},
        {"[providers.p.headers]\nAuthorization = \"Bearer x\"\nX-Id = 7\n",
         "[providers.p.headers]\nAuthorization = \"********\"\nX-Id = *\n"},
        {"p = { type = \"o\", api_key = \"sk-2\", headers = { A = \"b\" } }\n",
         "p = { type = \"o\", api_key = \"****\", headers = { A = \"*\" } }\n"},
        {"headers.Authorization = \"\"\"multi\nline\"\"\"\n", "headers.Authorization = \"\"\"*****\n****\"\"\"\n"},
        {"https = \"http://user:pw@proxy:8080/x\" # or socks5://a:b@h\n",
         "https = \"http://*******@proxy:8080/x\" # or socks5://***@h\n"},
        // Broken lines are masked as far as they go: an unclosed string runs to its line's end.
        {"api_key = \"sk-3\nother = 1\n", "api_key = \"****\nother = 1\n"},
        {"api_key = \"sk-4\" oops = \n", "api_key = \"****\" oops = \n"},
        // A record given by position has no key names to go by.
        {"[providers]\np = [\"openai\", \"sk-5\", \"m\"]\n", "[providers]\np = [\"******\", \"****\", \"*\"]\n"},
        {"[models.m]\napi_keys = \"public\"\nheader = \"x\"\n", "[models.m]\napi_keys = \"public\"\nheader = \"x\"\n"},
        // A key that is no bare word runs to its line's end: '#' and ',' may be part of it.
        {"api_key = sk#abc, x\n", "api_key = *********\n"},
        // Text glued to a closed string after a stray quote is more of the same key.
        {"api_key = \"sk-abc\"def\" # c\n", "api_key = \"******\"********\n"},
        {"p = { headers = { A = \"b\"cd\" }, n = 1 }\n", "p = { headers = { A = \"*\"**************\n"},
        // A password may hold '/', '?' and '#' as they are.
        {"https = \"http://u:p/s#s@h:1/x\"\n", "https = \"http://*******@h:1/x\"\n"},
        // The same key written with an escape, and a value pushed onto the next line.
        {"\"api\\u005fkey\" = \"sk\"\n", "\"api\\u005fkey\" = \"**\"\n"},
        {"api_key =\n\"sk\"\nn = 1\n", "api_key =\n\"**\"\nn = 1\n"},
        // Inline tables over several lines, and one left open before the next table.
        {"headers = {\n  A = \"bc\", # note\n  B = 'd' }\nn = \"e\"\n",
         "headers = {\n  A = \"**\", # note\n  B = '*' }\nn = \"e\"\n"},
        {"p = { n = \"e\"\n[q.headers]\nA = \"bc\"\n", "p = { n = \"e\"\n[q.headers]\nA = \"**\"\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

TEST(SecretMask, ErrorsOfEveryLoadShowTheLineWithoutTheCredential) {
    const std::string texts[] = {
        "[providers.p]\ntype = \"openai\"\nmodel = \"m\"\napi_key = \"sk-live-1\" x\n",
        "[providers.p]\ntype = \"openai\"\nmodel = \"m\"\nheaders = { Authorization = \"Bearer sk-live-2\", X-N = 5 }\n",
        "[network.proxy]\nhttps = \"http://me:sk-live-3@proxy:3128\", mode = 1\n",
        "providers = { p = { type = \"o\", model = \"m\", api_key = \"sk-live-4\", context_window = \"big\" } }\n",
        "[web_search]\nprovider = \"x\"\napi_key = \"\"\"sk-live-5\n",
        "[providers.p]\napi_key = sk-live#6\n",
        "[providers.p]\napi_key = \"sk-\"live-7\"\n",
        "[network.proxy]\nhttps = \"http://me:pa/sk-live-8@proxy:3128\" x\n",
        "[providers.p]\ntype = \"openai\"\nmodel = \"m\"\nheaders = {\n  Authorization = \"Bearer sk-live-9\" x\n}\n",
    };
    for (const std::string& text : texts) {
        auto strict = parse_config_text_strict(text);
        ASSERT_FALSE(strict) << text;
        const std::string shown = strict.error().to_string();
        EXPECT_EQ(shown.find("sk-live"), std::string::npos) << shown;
        EXPECT_NE(shown.find("TOML parse error at line"), std::string::npos) << shown;
        auto lenient = parse_config_text(text);
        if (!lenient) {
            EXPECT_EQ(lenient.error().to_string().find("sk-live"), std::string::npos) << lenient.error().to_string();
        } else {
            for (const auto& warning : lenient->warnings) EXPECT_EQ(warning.find("sk-live"), std::string::npos) << warning;
        }
    }
}

TEST(SecretMask, NestingTooDeepToReadIsRefusedAndStillMasked) {
    const std::string deep(1'000'000, '[');
    std::string tables;
    for (int i = 0; i < 300'000; ++i) tables += "{a=";
    const struct {
        std::string text, secret;
    } cases[] = {
        {"a = " + deep + "\n", ""},
        {"a = " + tables + "\n", ""},
        {"[providers]\np = " + deep + "\"sk-live-deep\"\n", "sk-live-deep"},
        {"headers = " + tables + "\"sk-live-inline\"\n", "sk-live-inline"},
    };
    for (const auto& c : cases) {
        auto strict = parse_config_text_strict(c.text);
        ASSERT_FALSE(strict);
        auto lenient = parse_config_text(c.text);
        ASSERT_FALSE(lenient);
        if (!c.secret.empty()) {
            EXPECT_EQ(strict.error().to_string().find(c.secret), std::string::npos);
            EXPECT_EQ(mask_secrets(c.text).find(c.secret), std::string::npos);
        }
    }
}

TEST(UnknownKeys, EachIsNamedWithAClosePeerAndTheLoadGoesOn) {
    auto loaded = parse_config_text(
        "theme_x = 1\n[ui]\nthem = \"dark\"\n[providers.p]\ntype = \"openai\"\nmodel = \"m\"\ncontex_window = 9\n"
        "[lsp.servers.rust]\ncommand = \"ra\"\nargz = []\n[\"tools\".\"todo\"]\nenabeld = false\n"
        "[subagent]\nmax_concurent = 2\n[\"x\\u001b[31m\"]\n");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->config.providers.at("p").context_window, kDefaultContextWindow);
    // Root keys first, then each section's in the order the sections are read.
    EXPECT_EQ(loaded->notices, (std::vector<std::string>{
                                   "unknown key `theme_x` was ignored",
                                   "unknown key `x\\u{1b}[31m` was ignored",
                                   "unknown key `lsp.servers.rust.argz` was ignored; did you mean `args`?",
                                   "unknown key `providers.p.contex_window` was ignored; did you mean `context_window`?",
                                   "unknown key `subagent.max_concurent` was ignored; did you mean `max_concurrent`?",
                                   "unknown key `tools.todo.enabeld` was ignored; did you mean `enabled`?",
                                   "unknown key `ui.them` was ignored; did you mean `theme`?",
                               }));
    EXPECT_TRUE(loaded->warnings.empty());
    // The strict load knows nothing of them and the everyday texts put them one per line.
    EXPECT_EQ(notices_text("/h/config.toml", {"a", "b"}), "Warning: /h/config.toml: a\nWarning: /h/config.toml: b");
}

}  // namespace
}  // namespace quorvel::config
