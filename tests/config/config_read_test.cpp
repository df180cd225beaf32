// The root reader: defaults, root value sets, strict and lenient value rules, error texts.
#include "config/read.hpp"

#include <gtest/gtest.h>

#include "config_test_support.hpp"

namespace quorvel::config {
namespace {

// Feeds short TOML texts to the configuration reader and checks the resulting Config or the exact
// error. Most tests go through the strict reader by way of read_ok and read_err, which fail the
// test themselves when the outcome is the opposite one. Errors are checked for their message, key
// path and position, because these make up the text that is displayed. One test parses the
// document separately and visits it in the lenient style, to pin where the two styles differ.
TEST(ConfigRead, EmptyTextGivesDefaults) {
    for (std::string_view text : {"", "# only a comment\n\n"}) {
        Config c = read_ok(text);
        EXPECT_EQ(c, Config{});
        // The comparison with Config{} would still hold if a default changed on both sides, so the
        // values themselves are spelled out from here on.
        EXPECT_TRUE(c.auto_update);
        EXPECT_TRUE(c.keep_interrupted_context);
        EXPECT_EQ(c.offline_mode, OfflineMode::off);
        EXPECT_FALSE(c.language);
        EXPECT_EQ(c.default_provider, "");
        EXPECT_TRUE(c.providers.empty() && c.provider_accounts.empty() && c.models.empty());
        EXPECT_FALSE(c.telemetry);
        EXPECT_EQ(c.network, NetworkConfig{});
    }
}

TEST(ConfigRead, RootValues) {
    // The unknown entries at the end must be ignored whatever they hold. Language differs from
    // language by case, so its integer is no type error, and the value under unknown.deep is too
    // large for a 64-bit integer yet must not fail the read.
    Config c = read_ok(R"(
default_provider = "a"
evaluator_provider = ""
default_workdir = "/w"
default_model = "m"
auto_update = false
vision_preprocessor_provider = "v"
language = "zh_CN"
init_prompt_file = "~/init.md"
keep_interrupted_context = false
offline_mode = "on"
offline_note = "mirror at x"
theme = "dark"
Language = 3
[telemetry]
[unknown.deep]
x = 99999999999999999999
)");
    EXPECT_EQ(c.default_provider, "a");
    EXPECT_EQ(c.evaluator_provider, "");
    EXPECT_EQ(c.default_workdir, "/w");
    EXPECT_EQ(c.default_model, "m");
    EXPECT_FALSE(c.auto_update);
    EXPECT_EQ(c.vision_preprocessor_provider, "v");
    EXPECT_EQ(c.language, UiLanguage::zh_CN);
    EXPECT_EQ(c.init_prompt_file, "~/init.md");
    EXPECT_FALSE(c.keep_interrupted_context);
    EXPECT_EQ(c.offline_mode, OfflineMode::on);
    EXPECT_EQ(c.offline_note, "mirror at x");
    // An empty table is enough to make the section present; without its header telemetry stays
    // unset.
    EXPECT_TRUE(c.telemetry);
}

TEST(ConfigRead, EnumerationWords) {
    struct Case { std::string text; std::optional<UiLanguage> language; OfflineMode offline; };
    // A word can be given as a string or as a table with that word as its single key. In the table
    // form the value carries nothing and must be an empty table or an empty array.
    const Case ok[] = {
        {"language = \"en\"", UiLanguage::en, OfflineMode::off},
        {"language = { en = {} }", UiLanguage::en, OfflineMode::off},
        {"offline_mode = \"auto\"", std::nullopt, OfflineMode::auto_},
        {"offline_mode = \"off\"", std::nullopt, OfflineMode::off},
        {"offline_mode = { on = [] }", std::nullopt, OfflineMode::on},
    };
    for (const auto& c : ok) {
        Config cfg = read_ok(c.text);
        EXPECT_EQ(cfg.language, c.language) << c.text;
        EXPECT_EQ(cfg.offline_mode, c.offline) << c.text;
    }
    struct Bad { std::string text; std::string message; };
    // Words are matched with their exact case. The table form fails separately for no key, for
    // more than one key and for a key whose value is not empty.
    const Bad bad[] = {
        {"language = \"EN\"", "unknown variant `EN`, expected `en` or `zh_CN`"},
        {"offline_mode = \"Off\"", "unknown variant `Off`, expected one of `auto`, `on`, `off`"},
        {"offline_mode = 1", "wanted string or table"},
        {"language = 1979-05-27", "wanted string or table"},
        {"offline_mode = [\"on\"]", "wanted string or table"},
        {"offline_mode = {}", "wanted exactly 1 element, found 0 elements"},
        {"offline_mode = { on = {}, off = {} }", "wanted exactly 1 element, more than 1 element"},
        {"offline_mode = { on = 1 }", "expected empty table or empty array"},
        {"language = { en = [1] }", "expected empty table or empty array"},
    };
    for (const auto& c : bad) {
        auto e = read_err(c.text);
        EXPECT_EQ(e.message, c.message) << c.text;
    }
}

TEST(ConfigRead, WrongKindsFailWithPathAndLine) {
    struct Bad { std::string text; std::string message; std::vector<std::string> keys; std::size_t line; };
    // The strict reader describes a date-time as a map and an empty array as a sequence, so those
    // words appear in messages even though no table was written.
    const Bad bad[] = {
        {"\nauto_update = \"false\"", "invalid type: string \"false\", expected a boolean", {"auto_update"}, 2},
        {"default_provider = 3", "invalid type: integer `3`, expected a string", {"default_provider"}, 1},
        {"default_workdir = 1979-05-27T07:32:00Z", "invalid type: map, expected a string", {"default_workdir"}, 1},
        {"ui = 5", "invalid type: integer `5`, expected struct UiConfig", {"ui"}, 1},
        {"network = \"x\"", "invalid type: string \"x\", expected struct NetworkConfig", {"network"}, 1},
        {"providers = []", "invalid type: sequence, expected a map", {"providers"}, 1},
        {"models = 1.5", "invalid type: floating point `1.5`, expected a map", {"models"}, 1},
    };
    for (const auto& c : bad) {
        auto e = read_err(c.text);
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.keys, c.keys) << c.text;
        EXPECT_EQ(e.line(), c.line) << c.text;
    }
}

TEST(ConfigRead, FirstFaultInKeyOrderIsReported) {
    // auto_update sorts before offline_mode, whatever the file order.
    auto e = read_err("offline_mode = \"x\"\nauto_update = \"y\"\n");
    EXPECT_EQ(e.keys, std::vector<std::string>{"auto_update"});
}

TEST(ConfigRead, DuplicateTableHeaderFailsInDocument) {
    auto r = parse_config_strict("[network]\n[network]\n");
    ASSERT_FALSE(r);
    // TOML does not allow a table to be defined twice, and the error points at the second header,
    // not the first.
    EXPECT_EQ(r.error().line(), 2u);
}

TEST(ConfigRead, SectionsAsDateTimeOrArray) {
    // In a section's place a date-time or an array is accepted, unlike the string and the integer
    // refused above. For network the result is the same as leaving the section out.
    Config c = read_ok("web_search = 2024-01-02\nplugin = [false]\nnetwork = 1979-05-27\n");
    EXPECT_EQ(c.network, NetworkConfig{});
}

TEST(ConfigRead, LenientTakesDateAsTextAndEnumsOnlyAsStrings) {
    auto parsed = toml::parse("default_workdir = 1979-05-27T07:32:00Z\n", config_parse_options());
    ASSERT_TRUE(parsed);
    // The lenient style works on an already parsed document. It turns the date-time that the
    // strict reader refuses for this same key into its original text.
    auto c = visit_config_text(*parsed, "", ReadStyle::lenient);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->default_workdir, "1979-05-27T07:32:00Z");

    std::string text = "language = { en = {} }\n";
    auto parsed2 = toml::parse(text, config_parse_options());
    ASSERT_TRUE(parsed2);
    auto bad = visit_config_text(*parsed2, text, ReadStyle::lenient);
    ASSERT_FALSE(bad);
    // The strict reader accepts this very input as English, so the table form of a word depends on
    // the style.
    EXPECT_EQ(bad.error().message, "invalid type: map, expected string only");
}

TEST(ConfigRead, DisplayShowsLineOfTheValue) {
    auto e = read_err("[network]\nupstream_retry_max_attempts = -1\n");
    EXPECT_EQ(e.keys, (std::vector<std::string>{"network", "upstream_retry_max_attempts"}));
    EXPECT_EQ(e.line(), 2u);
    // The key takes 27 characters and the equals sign with its spaces three more, so the value
    // starts at column 31. The column points at the value, not at the key.
    EXPECT_EQ(e.column(), 31u);
    std::string shown = e.display();
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(shown.rfind("TOML parse error at line 2, column 31\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("2 | upstream_retry_max_attempts = -1\n"), std::string::npos) << shown;
    // One caret stands under each character of the value, so -1 gets two.
    EXPECT_NE(shown.find("^^\ninvalid value: integer `-1`, expected u32\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace quorvel::config
