// The lenient and strict loads: provider dropping, default_provider fallback, load errors.
#include "config/load.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace quorvel::config {
namespace {

// Puts the same kinds of text through the lenient parse_config_text and the strict
// parse_config_text_strict and compares how each treats a fault. The lenient call hands back a
// config with warnings and notices, and leaves a faulty [providers] entry out, while the strict
// call turns that fault into an error. Faults elsewhere, such as in an account or a syntax error,
// fail the lenient call as well. load_strict is driven through the file system, first with a path
// that does not exist and then with a temporary file rewritten between calls.
constexpr std::string_view kThreeProviders = R"(
default_provider = "c"
[providers.b]
type = "openai"
model = "mb"
[providers.a]
type = "openai"
model = "ma"
[providers.c]
type = "openai"
context_window = -1
model = "mc"
)";

TEST(LenientLoad, DropsBrokenProviderAndMovesDefault) {
    auto r = parse_config_text(kThreeProviders);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->config.providers.size(), 2u);
    EXPECT_TRUE(r->config.providers.contains("a") && r->config.providers.contains("b"));
    // In the text b comes before a, so expecting a rules out a fallback that takes the first valid
    // entry as written.
    EXPECT_EQ(r->config.default_provider, "a");
    ASSERT_EQ(r->warnings.size(), 2u);
    EXPECT_EQ(r->warnings[0],
              "[providers.c] was ignored: invalid value: integer `-1`, expected usize in `context_window`");
    EXPECT_EQ(r->warnings[1], "default_provider \"c\" was unavailable; using \"a\"");
    // The dropped entry is not forgotten: it moves from providers to invalid_providers under its
    // own name.
    ASSERT_EQ(r->config.invalid_providers.size(), 1u);
    EXPECT_EQ(r->config.invalid_providers.entries[0].first, "c");
    EXPECT_TRUE(r->config.invalid_providers.find("c"));

    auto strict = parse_config_text_strict(kThreeProviders);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().to_string().rfind("Failed to parse config: TOML parse error at line 11", 0), 0u)
        << strict.error().to_string();
}

// Provider names and key paths come from the file: a cloned project's configuration must not
// steer the terminal through a warning.
TEST(LenientLoad, WarningsEscapeNamesAndKeysFromTheFile) {
    // The doubled backslashes leave the escapes for the TOML parser, which turns them into real
    // control characters in the names. Three faults produce the warnings: a header value that is a
    // number, a default_provider naming that dropped entry, and a provider without a model.
    auto r = parse_config_text(
        "default_provider = \"\\u001b]0;owned\\u0007\"\n"
        "[providers.\"\\u001b]0;owned\\u0007\"]\ntype = \"openai\"\nmodel = \"m\"\n"
        "[providers.\"\\u001b]0;owned\\u0007\".headers]\n\"\\u001b[2J\" = 1\n"
        "[providers.\"ok\\u001b[2J\"]\ntype = \"openai\"\nmodel = \"m\"\n"
        // Bidirectional overrides and marks reorder what the warning appears to say.
        "[providers.\"rtl\\u202egnp.exe\\u200f\\u2067\"]\ntype = \"openai\"\n"
        "[ui]\n\"the\\u202eme\\u200e\" = 1\n");
    ASSERT_TRUE(r) << r.error().to_string();
    // These two size checks keep the search below from passing on an empty list.
    ASSERT_GE(r->warnings.size(), 3u);
    ASSERT_FALSE(r->notices.empty());
    std::vector<std::string> shown = r->warnings;
    shown.insert(shown.end(), r->notices.begin(), r->notices.end());
    for (const auto& w : shown) {
        for (std::string_view raw : {"\x1b", "\x07", "\u202e", "\u200f", "\u200e", "\u2067"}) {
            EXPECT_EQ(w.find(raw), std::string::npos) << w;
        }
    }
}

TEST(LenientLoad, MissingModelAndNoProvidersLeft) {
    auto r = parse_config_text("default_provider = \"a\"\n[providers.a]\ntype = \"openai\"\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->config.providers.empty());
    // With no provider to move to, the name from the file stays.
    EXPECT_EQ(r->config.default_provider, "a");
    EXPECT_EQ(r->warnings, (std::vector<std::string>{
                               "[providers.a] was ignored: missing field `model`",
                               "default_provider \"a\" was unavailable; no valid providers remain"}));
}

TEST(LenientLoad, UnknownDefaultProviderIsLeftAlone) {
    auto r = parse_config_text("default_provider = \"x\"\n[providers.a]\ntype = \"o\"\nmodel = \"m\"\n");
    ASSERT_TRUE(r);
    // No entry called x was dropped, so this is not a default lost to a fault: the name stays and
    // nothing is reported.
    EXPECT_EQ(r->config.default_provider, "x");
    EXPECT_TRUE(r->warnings.empty());
}

TEST(LenientLoad, OtherFaultsFailTheWholeLoad) {
    // None of these faults sits in a [providers] entry, so there is no single entry to drop. The
    // refused Host header belongs to an account, and there it ends the load.
    for (std::string_view text : {"auto_update = \"false\"\n", "[models.m]\naccount = \"a\"\n",
                                  "[provider_accounts.a]\nprovider = \"p\"\nheaders = { Host = \"h\" }\n",
                                  "key = \n"}) {
        auto r = parse_config_text(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string().rfind("Failed to parse config: ", 0), 0u);
    }
}

TEST(LenientLoad, HeaderFaultDropsOnlyThatProviderWithoutEchoingSecret) {
    auto r = parse_config_text(
        "[providers.a]\ntype = \"o\"\nmodel = \"m\"\nheaders = { Authorization = \"Bearer sk-1\\u0001\" }\n"
        "[providers.b]\ntype = \"o\"\nmodel = \"m\"\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->config.providers.size(), 1u);
    ASSERT_EQ(r->warnings.size(), 1u);
    // The exact comparison proves that the header value, token included, is not repeated.
    EXPECT_EQ(r->warnings[0], "[providers.a] was ignored: Invalid HTTP header value in `headers`");
}

TEST(StrictLoad, FileErrors) {
    auto missing = load_strict("/nonexistent/dir/config.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to read config: /nonexistent/dir/config.toml");
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

    std::string path = testing::TempDir() + "quorvel_config_load_test.toml";
    {
        // The inner scope closes the stream, so the text is on disk before load_strict opens the
        // path.
        std::ofstream out(path);
        out << "[network.proxy]\nmode = \"socks\"\n";
    }
    auto bad = load_strict(path);
    ASSERT_FALSE(bad);
    // message() gives the outer context with the path, and the cause is reached through
    // root_message().
    EXPECT_EQ(bad.error().message(), "Failed to parse config: " + path);
    EXPECT_NE(bad.error().root_message().find("unknown variant `socks`"), std::string::npos);
    {
        // Opening the stream again truncates the file, so nothing of the socks text remains.
        std::ofstream out(path);
        out << "[network.proxy]\nmode = \"no_proxy\"\n";
    }
    auto good = load_strict(path);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->network.proxy.mode, ProxyMode::no_proxy);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace quorvel::config

namespace quorvel::config {
namespace {

TEST(LenientLoad, DatesCountAsTextButNotAsWords) {
    const std::string_view text = "default_workdir = 1979-05-27T07:32:00Z\n[providers.p]\ntype = \"o\"\nmodel = 2024-01-02\n";
    auto r = parse_config_text(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->config.default_workdir, "1979-05-27T07:32:00Z");
    EXPECT_EQ(r->config.providers.at("p").model, "2024-01-02");
    EXPECT_FALSE(parse_config_text_strict(text));

    // offline_mode takes one of a set of words, and a date is refused there even by the lenient
    // reading that accepts it for default_workdir and model.
    auto word = parse_config_text("offline_mode = 2024-01-02\n");
    ASSERT_FALSE(word);
    EXPECT_NE(word.error().to_string().find("invalid type: datetime `2024-01-02`, expected string only"),
              std::string::npos);
}

TEST(ConfigReadNumbers, BeyondOneHundredTwentyEightBitsFailsEvenWhenSkipped) {
    // The first number is 2^130 and the second 2^64. An unknown key may hold a value wider than 64
    // bits, but one past 128 bits fails although nothing uses it.
    auto r = parse_config_text_strict("unknown = { x = 1361129467683753853853498429727072845824 }\n");
    EXPECT_FALSE(r);
    auto ok = parse_config_text_strict("unknown = { x = 18446744073709551616 }\n");
    EXPECT_TRUE(ok) << ok.error().to_string();
}

}  // namespace
}  // namespace quorvel::config
