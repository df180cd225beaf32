// Parser behaviour beyond the conformance cases: error positions and texts, spans, bounds.
#include <gtest/gtest.h>

#include "base/toml/document.hpp"

using namespace quorvel::toml;

namespace {

// Expects the parse to fail and moves the error out of the local result. If the text parses after
// all, the expectation is recorded as failed and an empty ReadError comes back, so error() is not
// called on a result that holds a value.
ReadError error_of(std::string_view text, const ParseOptions& options = {}) {
    auto r = parse(text, options);
    EXPECT_FALSE(r) << text;
    return r ? ReadError{} : std::move(r).error();
}

TEST(TomlParser, ErrorDisplayShowsLineColumnCaretsAndMessage) {
    ReadError e = error_of("a = 1\na = 2\n");
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 1u);
    EXPECT_EQ(e.display(), "TOML parse error at line 2, column 1\n  |\n2 | a = 2\n  | ^\nduplicate key `a`\n");
    EXPECT_EQ(e.keys, std::vector<std::string>{"a"});
    EXPECT_EQ(e.source, "a = 1\na = 2\n");
}

TEST(TomlParser, ErrorsCarryTheKeyPathAndCountColumnsInCharacters) {
    // Counted in characters, the stray x is column 12: seven for `name = `, three for the quoted
    // é, one space, then x. Counted in bytes it would be 13, because é takes two in UTF-8.
    ReadError e = error_of("[server.main]\nname = \"é\" x\n");
    EXPECT_EQ(e.keys, (std::vector<std::string>{"server", "main", "name"}));
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 12u);
    // The dotted key has already made a.b.c an integer, so the header collides on its last part;
    // the error still carries the whole header path.
    ReadError bad = error_of("[a]\nb.c = 1\n[a.b.c]\n");
    EXPECT_EQ(bad.keys, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_NE(bad.message.find("duplicate table"), std::string::npos);
}

TEST(TomlParser, DisplayWithoutSpanNamesTheKeyPath) {
    ReadError e;
    e.message = "missing field `model`";
    // Each call to within puts its key in front of those already there, so callers add keys from
    // the inside out: gpt first, then models, gives `models.gpt`.
    e.within("gpt", std::nullopt).within("models", std::nullopt);
    EXPECT_EQ(e.display(), "missing field `model`\nin `models.gpt`\n");
    e.source = "x";
    // The error had no span until now, so it takes the one passed along with the key.
    e.within("root", Span{0, 1});
    EXPECT_EQ(e.span->begin, 0u);
}

TEST(TomlParser, RedefinitionsAreRefused) {
    // Each text defines a name twice in ways that cannot be merged. In the seventh, a.b was opened
    // by its own header, so a dotted key under [a] may not reach into it.
    for (const char* text : {"[a]\n[a]\n", "a = {}\n[a]\n", "a.b = 1\n[a]\n", "a = [1]\n[[a]]\n",
                             "[[a]]\n[a]\n", "a = 1\na.b = 2\n", "[a.b]\n[a]\nb.c = 1\n", "x = { y = 1 }\nx.z = 2\n"}) {
        EXPECT_FALSE(parse(text)) << text;
    }
    // Here [a.b] only implied a, so a later [a] may still define it. In the next text, a header
    // may add the new table d below a table that dotted keys made.
    EXPECT_TRUE(parse("[a.b]\n[a]\nc = 1\n"));
    EXPECT_TRUE(parse("[a]\nb.c = 1\n[a.b.d]\n"));
}

TEST(TomlParser, SpansPointAtValuesAndTablesKeepOrderAndForms) {
    std::string text = "z = 1\na = \"two\" # c\n[t]\nq = [1, 2]\n[[arr]]\n[[arr]]\nk = 1970-01-01T00:00:00Z\n";
    auto r = parse(text);
    ASSERT_TRUE(r);
    const Value& root = *r;
    // The second [[arr]] appends to the array's items instead of adding a root entry, which leaves
    // z, a, t and arr.
    ASSERT_EQ(root.entries().size(), 4u);
    EXPECT_EQ(root.entries()[0].key, "z");
    EXPECT_EQ(root.entries()[1].key, "a");
    const Value& a = *root.find("a");
    // Spans are half-open byte offsets into the text. The value starts after the 6 bytes of the
    // first line and the 4 of `a = `, so it covers 10 to 15: quotes included, comment left out.
    EXPECT_EQ(text.substr(a.span.begin, a.span.end - a.span.begin), "\"two\"");
    EXPECT_EQ(root.find("t")->table_form(), TableForm::header);
    EXPECT_TRUE(root.find("arr")->is_array_of_tables());
    EXPECT_EQ(root.find("arr")->items.size(), 2u);
    const Value& k = *root.find("arr")->items[1].find("k");
    EXPECT_EQ(k.kind, Kind::datetime);
    EXPECT_EQ(k.text, "1970-01-01T00:00:00Z");
    EXPECT_EQ(k.datetime.form, DateTimeForm::offset_datetime);
}

TEST(TomlParser, IntegersBeyond64BitsNeedWideMode) {
    // This is 2^64 - 1, which does not fit a signed 64-bit integer, so the default options refuse
    // it.
    EXPECT_FALSE(parse("n = 18446744073709551615\n"));
    ParseOptions wide;
    wide.wide_integers = true;
    auto r = parse("n = 18446744073709551615\nm = -9223372036854775808\n", wide);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("n")->integer, static_cast<__int128>(18446744073709551615ull));
    EXPECT_EQ(r->find("m")->as_int64(), INT64_MIN);
    // Wide mode has a limit too: 42 nines is near 10^42, while 128 bits end near 3.4 * 10^38.
    ReadError e = error_of("n = 999999999999999999999999999999999999999999\n", wide);
    EXPECT_EQ(e.message, "integer overflow");
}

TEST(TomlParser, FloatsBeyondBinary64FailButTinyOnesRoundToZero) {
    ReadError e = error_of("x = 1\nf = 1e400\n");
    EXPECT_EQ(e.message, "float overflow");
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 5u);
    // Underflow is no error, unlike overflow: 1e-400 reads as 0.0. The value of g is the largest
    // finite double and must come through exactly.
    auto tiny = parse("f = 1e-400\ng = 1.7976931348623157e308\n");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->find("f")->floating, 0.0);
    EXPECT_EQ(tiny->find("g")->floating, 1.7976931348623157e308);
}

TEST(TomlParser, NestingIsBounded) {
    // The brackets are never closed, so the depth error has to be raised on the way down, before
    // the end of the text is reached.
    std::string deep_array = "a = " + std::string(100000, '[');
    EXPECT_NE(error_of(deep_array).message.find("nesting too deep"), std::string::npos);
    std::string deep_inline = "a = ";
    for (int i = 0; i < 200; ++i) deep_inline += "{b = ";
    EXPECT_NE(error_of(deep_inline).message.find("nesting too deep"), std::string::npos);
    std::string deep_key = "a";
    for (int i = 0; i < 200; ++i) deep_key += ".a";
    EXPECT_NE(error_of("[" + deep_key + "]\n").message.find("nesting too deep"), std::string::npos);
    EXPECT_NE(error_of(deep_key + " = 1\n").message.find("nesting too deep"), std::string::npos);
    // Guards the other side of the bound: 100 nested arrays must still parse.
    std::string ok_array = "a = " + std::string(100, '[') + std::string(100, ']') + "\n";
    EXPECT_TRUE(parse(ok_array));
}

TEST(TomlParser, ALongDottedKeyFailsAtTheFirstPartBeyondTheBound) {
    std::string key = "a";
    for (int i = 0; i < 100000; ++i) key += ".a";
    for (const std::string& text : {key + " = 1\n", "[" + key + "]\n", "x = {" + key + " = 1}\n"}) {
        ReadError e = error_of(text);
        EXPECT_NE(e.message.find("nesting too deep"), std::string::npos) << text.substr(0, 10);
        // Each part takes two columns, so a 129th part starts at column 257, or 262 after `x = {`.
        // A column below 300 shows that parsing stopped near the bound and did not first read all
        // 100001 parts.
        EXPECT_LT(e.column(), 300u) << text.substr(0, 10);
        EXPECT_LE(e.keys.size(), 129u) << text.substr(0, 10);
    }
}

TEST(TomlParser, KeysAndValuesReadAreBounded) {
    ParseOptions small;
    // Keys and values share this budget. The inline table case shows it: its five pairs use up all
    // 10, and the outer key a goes over. Empty arrays, repeated [[t]] headers and the parts of a
    // dotted key count as well, so none of them gets round the limit.
    small.max_values = 10;
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"a = [1, 2, 3, 4]\n", true},
        {"a = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n", false},
        {"a = [[[[[], [], []]]], [], [], [], [], []]\n", false},
        {[] { std::string s; for (int i = 0; i < 11; ++i) s += "[[t]]\n"; return s; }(), false},
        {"a.b.c.d.e.f.g.h.i.j.k = 1\n", false},
        {"a = {b = 1, c = 2, d = 3, e = 4, f = 5}\n", false},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text, small);
        EXPECT_EQ(bool(r), c.ok) << c.text;
        if (!r) {
            EXPECT_NE(r.error().message.find("too many keys and values (more than 10)"), std::string::npos) << c.text;
        }
    }
}

TEST(TomlParser, KeysQuotedInMessagesAreEscapedAndCut) {
    const std::string hostile = R"("\u001b]0;owned\u0007\nTOML parse error at line 1")";
    const std::string huge(1 << 20, 'k');
    const char* shapes[] = {
        "{k} = 1\n{k} = 2\n",            // duplicate key
        "[{k}]\n[{k}]\n",                // duplicate table
        "{k} = 1\n[{k}.b]\n",            // not a table
        "{k} = {{}}\n[{k}.b]\n",         // inline table extended
        "[{k}]\n[[{k}]]\n",              // array of tables over a table
        "[a.{k}]\n[a]\n{k}.c = 1\n",    // dotted keys into a header table
    };
    for (const std::string& key : {hostile, huge}) {
        for (std::string shape : shapes) {
            std::string text;
            for (std::size_t at = 0; at < shape.size(); ++at) {
                // Expands {k} to the key and doubled braces to single ones. The extra steps of
                // `at` skip the rest of the placeholder, as the loop itself adds only one. Near
                // the end of the shape, compare shortens its range instead of reading past it.
                if (shape.compare(at, 3, "{k}") == 0) text += key, at += 2;
                else if (shape.compare(at, 2, "{{") == 0) text += '{', ++at;
                else if (shape.compare(at, 2, "}}") == 0) text += '}', ++at;
                else text += shape[at];
            }
            ReadError e = error_of(text);
            EXPECT_LT(e.message.size(), 200u) << shape;
            EXPECT_EQ(e.message.find_first_of("\x1b\x07\n"), std::string::npos) << shape << ": " << e.message;
            std::string shown = e.display();
            EXPECT_LT(shown.size(), 600u) << shape;
            // Line breaks are left out of this check because display() writes its own between
            // heading, source line and message.
            EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos) << shape;
        }
    }
}

TEST(TomlParser, ManyKeysInOneTableStayFast) {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    // The repeated key comes last, so it must be compared with all 50000 before it. Nothing here
    // measures time, but a linear search per key would cost about 1.25 billion comparisons in each
    // parse.
    auto r = parse(text + "key49999 = 1\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line(), 50001u);
    auto ok = parse(text);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->find("key31337")->as_int64(), 31337);
}

}  // namespace
