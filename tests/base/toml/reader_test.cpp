// Strict typed reading: key order, defaults, array and date-time forms, integers and enumerations.
#include <gtest/gtest.h>

#include "base/toml/reader.hpp"

using namespace quorvel::toml;

namespace {

struct Web {
    std::string provider = "exa";
    std::optional<std::string> api_key;
    std::uint32_t max_results = 5;
};

RecordReader web_reader(Web& w, bool deny_unknown = false) {
    RecordReader r("WebSearchConfig", deny_unknown);
    r.field("provider", [&](const Value& v) -> std::optional<ReadError> {
        auto s = read_string(v);
        if (!s) return s.error();
        w.provider = *s;
        return std::nullopt;
    }, [] {});
    r.field("api_key", [&](const Value& v) -> std::optional<ReadError> {
        auto s = read_string(v);
        if (!s) return s.error();
        w.api_key = *s;
        return std::nullopt;
    }, [] {});
    r.field("max_results", [&](const Value& v) -> std::optional<ReadError> {
        auto n = read_integer<std::uint32_t>(v, /*non_zero=*/true);
        if (!n) return n.error();
        w.max_results = *n;
        return std::nullopt;
    }, [] {});
    return r;
}

ReadResult<Web> read_web(std::string_view text, bool deny_unknown = false) {
    return read_text<Web>(text, [&](const Value& root) -> ReadResult<Web> {
        Web w;
        RecordReader outer("Config");
        outer.field("web_search", [&](const Value& v) { return web_reader(w, deny_unknown).read(v); }, [] {});
        if (auto err = outer.read(root)) return *err;
        return w;
    });
}

TEST(TomlReader, TableRecordWithDefaultsAndUnknownKeysSkipped) {
    auto w = read_web("[web_search]\napi_key = \"\"\nextra = { deep = [1, {x = 2}] }\n");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->provider, "exa");
    EXPECT_EQ(w->api_key, "");
    EXPECT_EQ(w->max_results, 5u);
}

TEST(TomlReader, FirstFaultIsUnderTheKeyThatSortsFirst) {
    auto w = read_web("[web_search]\nprovider = 1\napi_key = true\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(w.error().keys, (std::vector<std::string>{"web_search", "api_key"}));
    EXPECT_EQ(w.error().display(),
              "TOML parse error at line 3, column 11\n  |\n3 | api_key = true\n  |           ^^^^\n"
              "invalid type: boolean `true`, expected a string\n");
}

TEST(TomlReader, IntegersAreCheckedAgainstTheTarget) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[web_search]\nmax_results = -1\n", "invalid value: integer `-1`, expected u32"},
        {"[web_search]\nmax_results = 0\n", "invalid value: integer `0`, expected a nonzero u32"},
        {"[web_search]\nmax_results = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"[web_search]\nmax_results = 18446744073709551616\n",
         "invalid value: integer `18446744073709551616` as i128, expected u32"},
        {"[web_search]\nmax_results = 1.5\n", "invalid type: floating point `1.5`, expected a nonzero u32"},
        {"[web_search]\nmax_results = 0xFFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_F\n", "integer overflow"},
        {"[web_search]\nunknown = 999999999999999999999999999999999999999999\n", "integer overflow"},
    };
    for (const auto& c : cases) {
        auto w = read_web(c.text);
        ASSERT_FALSE(w) << c.text;
        EXPECT_EQ(w.error().message, c.message) << c.text;
    }
    auto big = read_integer<std::uint64_t>(*parse("n = 18446744073709551615", {.wide_integers = true})->find("n"));
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, UINT64_MAX);
}

TEST(TomlReader, RecordAsArrayFillsKeysByPosition) {
    auto w = read_web("web_search = [\"brave\", \"k\", 9, \"ignored\"]\n");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->provider, "brave");
    EXPECT_EQ(w->api_key, "k");
    EXPECT_EQ(w->max_results, 9u);

    // A required third key, an array of one element, a defaulted second key.
    int a = 0, b = 0, c = 0;
    RecordReader r("Triple");
    r.field("a", [&](const Value& v) -> std::optional<ReadError> { a = static_cast<int>(*v.as_int64()); return std::nullopt; });
    r.field("b", [&](const Value&) -> std::optional<ReadError> { return std::nullopt; }, [&] { b = 7; });
    r.field("c", [&](const Value&) -> std::optional<ReadError> { c = 1; return std::nullopt; });
    auto doc = parse("t = [1]\n");
    auto err = r.read(*doc->find("t"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "invalid length 2, expected struct Triple with 3 elements");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, 0);
}

TEST(TomlReader, DateTimeWhereARecordIsExpected) {
    auto w = read_web("web_search = 2024-01-01\n");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->provider, "exa");
    auto strict = read_web("web_search = 2024-01-01\n", /*deny_unknown=*/true);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message,
              "unknown field `$__toml_private_datetime`, expected one of `provider`, `api_key`, `max_results`");
    auto scalar = read_web("web_search = \"x\"\n");
    ASSERT_FALSE(scalar);
    EXPECT_EQ(scalar.error().message, "invalid type: string \"x\", expected struct WebSearchConfig");
}

TEST(TomlReader, MissingAndUnknownFields) {
    RecordReader r("Need", /*deny_unknown=*/true);
    r.field("model", [](const Value&) -> std::optional<ReadError> { return std::nullopt; });
    auto doc = parse("[models.gpt]\nother = 1\n[models.x]\n");
    auto err = r.read(*doc->find("models")->find("x"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "missing field `model`");
    auto unknown = r.read(*doc->find("models")->find("gpt"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->message, "unknown field `other`, expected `model`");
}

TEST(TomlReader, EnumerationForms) {
    std::vector<std::string_view> names{"auto", "on", "off"};
    auto doc = parse("a = \"on\"\nb = { off = {} }\nc = \"maybe\"\nd = 1\ne = {}\nf = { on = [], off = [] }\ng = { on = [1] }\n");
    EXPECT_EQ(read_variant(*doc->find("a"), names)->index, 1u);
    EXPECT_EQ(read_variant(*doc->find("b"), names)->index, 2u);
    EXPECT_EQ(read_variant(*doc->find("c"), names).error().message, "unknown variant `maybe`, expected one of `auto`, `on`, `off`");
    EXPECT_EQ(read_variant(*doc->find("d"), names).error().message, "wanted string or table");
    EXPECT_EQ(read_variant(*doc->find("e"), names).error().message, "wanted exactly 1 element, found 0 elements");
    EXPECT_EQ(read_variant(*doc->find("f"), names).error().message, "wanted exactly 1 element, more than 1 element");
    EXPECT_EQ(read_variant(*doc->find("g"), names).error().message, "expected an empty table or an empty array");
    EXPECT_EQ(read_variant(*doc->find("c"), {"en", "zh_CN"}).error().message, "unknown variant `maybe`, expected `en` or `zh_CN`");
}

TEST(TomlReader, ListsAndMaps) {
    auto doc = parse("l = [\"a\", \"b\"]\n[m]\nz = 1\na = 2\nb = \"x\"\n");
    auto l = read_list<std::string>(*doc->find("l"), read_string);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->size(), 2u);
    auto m = read_map<std::string>(*doc->find("m"), read_string);
    ASSERT_FALSE(m);
    // z and a both fail; a sorts first.
    EXPECT_EQ(m.error().keys, std::vector<std::string>{"a"});
    EXPECT_EQ(m.error().message, "invalid type: integer `2`, expected a string");
}

TEST(TomlReader, DocumentErrorsComeFirst) {
    auto w = read_web("[web_search]\n[web_search]\n");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message.find("duplicate table"), std::string::npos);
    EXPECT_EQ(w.error().line(), 2u);
}

}  // namespace
