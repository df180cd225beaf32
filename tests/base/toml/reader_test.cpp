// Strict typed reading: key order, defaults, array and date-time forms, integers and enumerations.
#include <gtest/gtest.h>

#include "base/toml/reader.hpp"

#include <nlohmann/json.hpp>

#include "base/toml/record.hpp"

using namespace quorvel::toml;

namespace {

// The initial values are the defaults a reader leaves in place when a key is absent. api_key is
// optional so that an absent key and an empty string stay distinct.
struct Web {
    std::string provider = "exa";
    std::optional<std::string> api_key;
    std::uint32_t max_results = 5;
};

// The callbacks hold w by reference, so w must outlive the returned reader. Each field gets two:
// one reads the value when the key is present, the other runs when it is absent. The empty second
// callback makes the key optional and keeps the member's default; leaving that argument out makes
// a field required.
RecordReader web_reader(Web& w, bool deny_unknown = false) {
    RecordReader r("WebSearchConfig", deny_unknown);
    r.field("provider", [&](const Value& v) -> ReadResult<void> {
        auto s = read_string(v);
        if (!s) return s.error();
        w.provider = *s;
        return {};
    }, [] {});
    r.field("api_key", [&](const Value& v) -> ReadResult<void> {
        auto s = read_string(v);
        if (!s) return s.error();
        w.api_key = *s;
        return {};
    }, [] {});
    r.field("max_results", [&](const Value& v) -> ReadResult<void> {
        auto n = read_integer<std::uint32_t>(v, /*non_zero=*/true);
        if (!n) return n.error();
        w.max_results = *n;
        return {};
    }, [] {});
    return r;
}

// Parses the text, then reads the root table through two nested readers. The outer one hands the
// web_search value to web_reader and puts that key in front of any error from inside. deny_unknown
// reaches only the inner reader, so unknown keys at the root are skipped either way. With no
// web_search key, the result is a Web with its defaults.
ReadResult<Web> read_web(std::string_view text, bool deny_unknown = false) {
    return read_text<Web>(text, [&](const Value& root) -> ReadResult<Web> {
        Web w;
        RecordReader outer("Config");
        outer.field("web_search", [&](const Value& v) { return web_reader(w, deny_unknown).read(v); }, [] {});
        if (auto r = outer.read(root); !r) return std::move(r).error();
        return w;
    });
}

TEST(TomlReader, TableRecordWithDefaultsAndUnknownKeysSkipped) {
    // The unknown key holds a nested array and table, so skipping has to pass over a whole value
    // and not just a scalar.
    auto w = read_web("[web_search]\napi_key = \"\"\nextra = { deep = [1, {x = 2}] }\n");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->provider, "exa");
    EXPECT_EQ(w->api_key, "");
    EXPECT_EQ(w->max_results, 5u);
}

TEST(TomlReader, FirstFaultIsUnderTheKeyThatSortsFirst) {
    // Both values have the wrong type. provider is written first, but fields are visited in sorted
    // key order, so api_key is reported.
    auto w = read_web("[web_search]\nprovider = 1\napi_key = true\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(w.error().keys, (std::vector<std::string>{"web_search", "api_key"}));
    EXPECT_EQ(w.error().display(),
              "TOML parse error at line 3, column 11\n  |\n3 | api_key = true\n  |           ^^^^\n"
              "invalid type: boolean `true`, expected a string\n");
}

TEST(TomlReader, IntegersAreCheckedAgainstTheTarget) {
    // The message shows which check refused the number. 4294967296 is 2^32, one above the u32
    // range, and is an invalid value; 2^64 no longer fits 64 bits at all and is an invalid type.
    // The hexadecimal number has 33 digits, or 132 bits, so the parser itself refuses it. Parser
    // errors also hit values under the key `unknown`, which the reader would have skipped.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[web_search]\nmax_results = -1\n", "invalid value: integer `-1`, expected a nonzero u32"},
        {"[web_search]\nmax_results = 0\n", "invalid value: integer `0`, expected a nonzero u32"},
        {"[web_search]\nmax_results = 4294967296\n", "invalid value: integer `4294967296`, expected a nonzero u32"},
        {"[web_search]\nmax_results = 18446744073709551616\n",
         "invalid type: integer `18446744073709551616` as u128, expected a nonzero u32"},
        {"[web_search]\nmax_results = 1.5\n", "invalid type: floating point `1.5`, expected a nonzero u32"},
        {"[web_search]\nmax_results = 0xFFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_F\n", "integer overflow"},
        {"[web_search]\nunknown = 999999999999999999999999999999999999999999\n", "integer overflow"},
        {"[web_search]\nmax_results = 1e400\n", "float overflow"},
        {"[web_search]\nunknown = [-1_000e+400]\n", "float overflow"},
    };
    for (const auto& c : cases) {
        auto w = read_web(c.text);
        ASSERT_FALSE(w) << c.text;
        EXPECT_EQ(w.error().message, c.message) << c.text;
    }
    // The parsed document is a temporary that lives to the end of this statement. That is long
    // enough, because the result holds a plain number and no reference into the document.
    auto big = read_integer<std::uint64_t>(*parse("n = 18446744073709551615", {.wide_integers = true})->find("n"));
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, UINT64_MAX);
}

TEST(TomlReader, RecordAsArrayFillsKeysByPosition) {
    // Elements go to the fields in the order they were declared: provider, api_key, max_results.
    // By default a fourth element is ignored.
    auto w = read_web("web_search = [\"brave\", \"k\", 9, \"ignored\"]\n");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->provider, "brave");
    EXPECT_EQ(w->api_key, "k");
    EXPECT_EQ(w->max_results, 9u);

    // A required third key, an array of one element, a defaulted second key.
    int a = 0, b = 0, c = 0;
    RecordReader r("Triple");
    r.field("a", [&](const Value& v) -> ReadResult<void> { a = static_cast<int>(*v.as_int64()); return {}; });
    r.field("b", [&](const Value&) -> ReadResult<void> { return {}; }, [&] { b = 7; });
    r.field("c", [&](const Value&) -> ReadResult<void> { c = 1; return {}; });
    auto doc = parse("t = [1]\n");
    auto err = r.read(*doc->find("t"));
    ASSERT_FALSE(err);
    // The 2 is the zero-based position of the missing required field, not the array's length,
    // which is 1. Fields are filled in order: a reads the element, b falls back to its default of
    // 7, then c fails with neither of its callbacks run, so it stays 0.
    EXPECT_EQ(err.error().message, "invalid length 2, expected struct Triple with 3 elements");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, 0);
}

TEST(TomlReader, DateTimeWhereARecordIsExpected) {
    // To a record, a date-time looks like a table with one private key. That key is unknown here,
    // so it is skipped and the defaults remain; when unknown keys are denied, the same key becomes
    // the error. An ordinary string has no such table form and is refused outright.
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
    r.field("model", [](const Value&) -> ReadResult<void> { return {}; });
    auto doc = parse("[models.gpt]\nother = 1\n[models.x]\n");
    auto err = r.read(*doc->find("models")->find("x"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "missing field `model`");
    // gpt both lacks model and has the unknown key other; the unknown key is the one reported.
    // With a single known field the message names it directly, without `one of`.
    auto unknown = r.read(*doc->find("models")->find("gpt"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown field `other`, expected `model`");
}

// Keys and strings of a cloned repository's file reach warnings through the message alone, so the
// message itself must be safe to print and of bounded size.
TEST(TomlReader, FileTextInMessagesIsEscapedAndCut) {
    RecordReader r("Need", /*deny_unknown=*/true);
    r.field("model", [](const Value& v) -> ReadResult<void> {
        auto n = read_integer<std::int64_t>(v);
        if (!n) return std::move(n).error();
        return {};
    });
    const std::string huge(1 << 20, 'z');
    struct Case {
        std::string text;
        std::string starts;
    } cases[] = {
        {"\"\\u001b[2J\\nok\" = 1\n", R"(unknown field `\u{1b}[2J\nok`)"},
        {huge + " = 1\n", "unknown field `zzzz"},
        {"model = \"\\u001b]0;x\\u0007" + huge + "\"\n", R"(invalid type: string "\u{1b}]0;x\u{7}zz)"},
    };
    for (const Case& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc) << c.starts;
        auto err = r.read(*doc);
        ASSERT_FALSE(err) << c.starts;
        const std::string& message = err.error().message;
        EXPECT_TRUE(message.starts_with(c.starts)) << message.substr(0, 200);
        EXPECT_LT(message.size(), 400u) << c.starts;
        EXPECT_EQ(message.find_first_of("\x1b\x07\n"), std::string::npos) << c.starts;
    }
}

TEST(TomlReader, EnumerationForms) {
    std::vector<std::string_view> names{"auto", "on", "off"};
    std::vector<std::string_view> two{"en", "zh_CN"};
    // A variant is given as a string, or as a table with exactly one key whose value is an empty
    // table or array. So a and b are valid, while e has no key, f has two, and g has a value that
    // is not empty. The index is the position in the list of names, so `off` gives 2.
    auto doc = parse("a = \"on\"\nb = { off = {} }\nc = \"maybe\"\nd = 1\ne = {}\nf = { on = [], off = [] }\ng = { on = [1] }\n");
    EXPECT_EQ(read_variant(*doc->find("a"), names)->index, 1u);
    EXPECT_EQ(read_variant(*doc->find("b"), names)->index, 2u);
    EXPECT_EQ(read_variant(*doc->find("c"), names).error().message, "unknown variant `maybe`, expected one of `auto`, `on`, `off`");
    EXPECT_EQ(read_variant(*doc->find("d"), names).error().message, "wanted string or table");
    EXPECT_EQ(read_variant(*doc->find("e"), names).error().message, "wanted exactly 1 element, found 0 elements");
    EXPECT_EQ(read_variant(*doc->find("f"), names).error().message, "wanted exactly 1 element, more than 1 element");
    EXPECT_EQ(read_variant(*doc->find("g"), names).error().message, "expected empty table or empty array");
    // With two names the message joins them with `or`; with three it lists them after `one of`.
    EXPECT_EQ(read_variant(*doc->find("c"), two).error().message, "unknown variant `maybe`, expected `en` or `zh_CN`");
}

TEST(TomlReader, ListsAndMaps) {
    // One bad value fails the whole map: b would read as a string, but the result then holds only
    // the error.
    auto doc = parse("l = [\"a\", \"b\"]\n[m]\nz = 1\na = 2\nb = \"x\"\n");
    auto l = read_list<std::string>(*doc->find("l"), [](const Value& v) { return read_string(v); });
    ASSERT_TRUE(l);
    EXPECT_EQ(l->size(), 2u);
    auto m = read_map<std::string>(*doc->find("m"), [](const Value& v) { return read_string(v); });
    ASSERT_FALSE(m);
    // z and a both fail; a sorts first.
    EXPECT_EQ(m.error().keys, std::vector<std::string>{"a"});
    EXPECT_EQ(m.error().message, "invalid type: integer `2`, expected a string");
}

TEST(TomlReader, DocumentErrorsComeFirst) {
    // The repeated header is found while parsing, so its error is returned in place of anything
    // the record readers would report.
    auto w = read_web("[web_search]\n[web_search]\n");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message.find("duplicate table"), std::string::npos);
    EXPECT_EQ(w.error().line(), 2u);
}

// A record of `n` fields; the last one required, the others defaulted. Every field reads a string.
RecordReader strings_record(std::size_t n, RecordRules rules = {}, ReadContext ctx = {}) {
    // There are three names, so n must lie between 1 and 3.
    static const std::string_view keys[] = {"a", "b", "c"};
    RecordReader r(n == 1 ? "One" : "Three", rules, ctx);
    for (std::size_t i = 0; i < n; ++i) {
        // The context is captured by value because the reader, and this callback in it, outlives
        // the call to strings_record.
        auto read = [ctx](const Value& v) -> ReadResult<void> {
            auto s = read_string(v, ctx);
            if (!s) return s.error();
            return {};
        };
        // Passing no default callback is what makes the last field required.
        if (i + 1 == n) r.field(keys[i], read);
        else r.field(keys[i], read, [] {});
    }
    return r;
}

TEST(TomlReader, RecordRulesChosenPerReader) {
    auto doc = parse("empty = []\nlong = [\"x\", \"y\", \"z\", \"w\"]\nt = { c = \"ok\", b = 2, a = 1 }\n");
    // These rules turn three defaults around: fields are visited as written and not sorted,
    // surplus array elements are an error, and a length error counts the elements given instead of
    // naming the missing field's position.
    RecordRules rows;
    rows.order = KeyOrder::table;
    rows.refuse_long_arrays = true;
    rows.length_counts_elements = true;
    // For the empty array, a and b take their defaults and c is missing at position 2, so the
    // default message says 2 and the counting rule says 0. In table t, c reads well and both a and
    // b fail, so the reported key reveals the order: a when sorted, b as written. Length errors
    // concern the array itself and therefore carry no key.
    struct Case {
        const char* name;
        ReadResult<void> error;
        std::string message;
        std::vector<std::string> keys;
    } cases[] = {
        {"short array names the key's position", strings_record(3).read(*doc->find("empty")),
         "invalid length 2, expected struct Three with 3 elements", {}},
        {"short array counts the elements given", strings_record(3, rows).read(*doc->find("empty")),
         "invalid length 0, expected struct Three with 3 elements", {}},
        {"a one-field record", strings_record(1).read(*doc->find("empty")),
         "invalid length 0, expected struct One with 1 element", {}},
        {"long array refused", strings_record(3, rows).read(*doc->find("long")),
         "invalid length 4, expected fewer elements in array", {}},
        {"sorted order reports the first key", strings_record(3).read(*doc->find("t")),
         "invalid type: integer `1`, expected a string", {"a"}},
        {"table order reports the first written", strings_record(3, rows).read(*doc->find("t")),
         "invalid type: integer `2`, expected a string", {"b"}},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.error) << c.name;
        EXPECT_EQ(c.error.error().message, c.message) << c.name;
        EXPECT_EQ(c.error.error().keys, c.keys) << c.name;
    }
    // The same array of four is refused under the rows rules above.
    EXPECT_TRUE(strings_record(3).read(*doc->find("long"))) << "extra elements are ignored by default";
}

TEST(TomlReader, LenientAndSecretReadings) {
    auto doc = parse("d = 1979-05-27\nn = 12345\ns = \"sk-1\"\nt = { on = {} }\nbig = 99999999999\n");
    const Value& d = *doc->find("d");
    // The first member selects how forms are read, the second keeps file values out of messages.
    // Lenient mode takes a date-time as its text, where strict mode sees a map.
    ReadContext lenient{Mode::lenient, false};
    ReadContext secret{Mode::strict, true};
    EXPECT_EQ(*read_string(d, lenient), "1979-05-27");
    EXPECT_EQ(read_string(d).error().message, "invalid type: map, expected a string");
    std::vector<std::string_view> names{"on", "off"};
    // The first two cases read the same date differently: lenient sees a string where a struct is
    // wanted, while strict sees a map whose private key is skipped, which leaves `a` missing.
    // Lenient variants accept strings only, so the table form fails there. In the secret cases the
    // type is still named but the value is not, and the variant message lists only the accepted
    // names, which come from the code and not from the file.
    struct Case {
        std::string actual;
        std::string message;
    } cases[] = {
        {strings_record(3, {}, lenient).read(d).error().message, "invalid type: string \"1979-05-27\", expected struct Three"},
        {strings_record(1).read(d).error().message, "missing field `a`"},
        {read_variant(d, names, {}, lenient).error().message, "invalid type: datetime `1979-05-27`, expected string only"},
        {read_variant(*doc->find("t"), names, {}, lenient).error().message, "invalid type: map, expected string only"},
        {read_variant(d, names).error().message, "wanted string or table"},
        {read_string(*doc->find("n"), secret).error().message, "invalid type: integer, expected a string"},
        {read_integer<std::uint32_t>(*doc->find("big"), false, secret).error().message,
         "invalid value: integer, expected u32"},
        {read_bool(*doc->find("s"), secret).error().message, "invalid type: string, expected a boolean"},
        {read_variant(*doc->find("s"), names, {}, secret).error().message, "unknown variant value, expected `on` or `off`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.message);
}

TEST(TomlReader, DateTimeAsAMapAndJsonKeyOrder) {
    // Both integers in j lie outside 64 bits: z is 2^64 and a is below the signed minimum. They
    // need wide mode to get through the parser, so that read_json is what refuses them.
    auto doc = parse("d = 1979-05-27T07:32:00Z\nj = { z = 18446744073709551616, a = -18446744073709551617 }\n",
                     {.wide_integers = true});
    auto text = [](const Value& v) { return read_string(v); };
    auto m = read_map<std::string>(*doc->find("d"), text);
    ASSERT_TRUE(m);
    // Read as a map, a date-time has one entry: its text under kDatetimeKey. A reader that wants
    // another type therefore fails under that key.
    EXPECT_EQ(m->at(std::string(kDatetimeKey)), "1979-05-27T07:32:00Z");
    auto refused = read_map<bool>(*doc->find("d"), [](const Value& v) { return read_bool(v); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().keys, std::vector<std::string>{std::string(kDatetimeKey)});

    // Both members fail, so the key in the error shows the order of the visit: z as written by
    // default, a once sorted order is asked for.
    auto as_written = read_json(*doc->find("j"));
    ASSERT_FALSE(as_written);
    EXPECT_EQ(as_written.error().keys, std::vector<std::string>{"z"});
    EXPECT_EQ(as_written.error().message,
              "invalid type: integer `18446744073709551616` as u128, expected any valid JSON value");
    auto sorted = read_json(*doc->find("j"), {}, KeyOrder::sorted);
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().keys, std::vector<std::string>{"a"});
}

TEST(TomlReadError, DisplayPositions) {
    // Carets sit under the value, counted in characters: the "é" before it is two bytes.
    auto w = read_web("web_search = { provider = \"\xc3\xa9\", api_key = 1 }\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().column(), 42u);
    // The caret line has 42 spaces after the bar: one that separates the bar from the text, and 41
    // for the characters before the value.
    EXPECT_EQ(w.error().display(), "TOML parse error at line 1, column 42\n  |\n"
                                   "1 | web_search = { provider = \"\xc3\xa9\", api_key = 1 }\n"
                                   "  |" + std::string(42, ' ') + "^\n"
                                   "invalid type: integer `1`, expected a string\n");

    // A span with no text to point into shows no heading and names no line.
    ReadError bare{"invalid type: integer `1`, expected a string", Span{3, 4}, {"web_search", "api_key"}, ""};
    // Zero stands for no position, as real lines and columns start at 1. display() then drops the
    // heading and names the key path instead.
    EXPECT_EQ(bare.line(), 0u);
    EXPECT_EQ(bare.column(), 0u);
    EXPECT_EQ(bare.display(), "invalid type: integer `1`, expected a string\nin `web_search.api_key`\n");
    // The source has 6 bytes and the span begins at 10, so it is treated like a span without any
    // source.
    ReadError past_end{"bad", Span{10, 12}, {"k"}, "a = 1\n"};
    EXPECT_EQ(past_end.line(), 0u);
    EXPECT_EQ(past_end.display(), "bad\nin `k`\n");
}

TEST(TomlReadError, DisplayIsSafeOnATerminalAndBounded) {
    const std::string long_tail(4 << 20, 'x');
    struct Case {
        const char* name;
        std::string source;
        Span span;
        std::string line;    // the shown line
        std::size_t caret;   // columns before the first caret
        std::size_t carets;
    } cases[] = {
        {"an escape sequence is shown, not sent", "k = \"\x1b]0;owned\x07\" x\n", {17, 18},
         R"(k = "\u{1b}]0;owned\u{7}" x)", 26, 1},
        {"a carriage return cannot overwrite the heading", "a = 1\rb = 2 x\n", {12, 13}, R"(a = 1\rb = 2 x)", 13, 1},
        {"a CRLF line break is no part of the line", "a = 1 x\r\nb = 2\n", {6, 7}, "a = 1 x", 6, 1},
        {"bytes that are not UTF-8 are escaped", "k = \"\xff\xfe\" x\n", {9, 10}, R"(k = "\xff\xfe" x)", 15, 1},
        {"a 4 MB line shows a window ending at the span", "k = \"" + long_tail + "\" x\n",
         {7 + long_tail.size(), 8 + long_tail.size()}, "..." + std::string(38, 'x') + "\" x", 43, 1},
        {"a 4 MB line shows a window starting at the span", "k = 1 " + long_tail + "\n", {4, 5},
         "k = 1 " + std::string(114, 'x') + "...", 4, 1},
    };
    for (const Case& c : cases) {
        // The message carries an escape sequence of its own, so display() has to escape the
        // message as well as the source line.
        ReadError e{"invalid value \x1b[2J", c.span, {}, c.source};
        std::string shown = e.display();
        EXPECT_LT(shown.size(), 400u) << c.name;
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << c.name;
        EXPECT_EQ(shown.find('\r'), std::string::npos) << c.name;
        // The gutter is as wide as the line number plus one space, which puts its bar under the
        // one in the source line. One more space follows that bar, hence caret + 1 below.
        std::string gutter(std::to_string(e.line()).size() + 1, ' ');
        std::string expected_lines = std::to_string(e.line()) + " | " + c.line + "\n" + gutter + "|" +
                                     std::string(c.caret + 1, ' ') + std::string(c.carets, '^') + "\n";
        // Looks for the two lines anywhere in the output, because the heading comes before them
        // and the message after.
        EXPECT_NE(shown.find(expected_lines), std::string::npos) << c.name << "\n" << shown.substr(0, 400);
        EXPECT_TRUE(shown.ends_with("invalid value \\u{1b}[2J\n")) << c.name;
    }
}

}  // namespace
