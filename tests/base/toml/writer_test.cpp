// Layout of new documents and the text of keys and values.
#include <gtest/gtest.h>

#include <cmath>

#include "base/toml/document.hpp"
#include "base/toml/writer.hpp"

using namespace quorvel::toml;

namespace {

// Fixes the exact text of keys and scalars. Where a value could be written in several valid ways,
// these lines decide which one the writer picks.
TEST(TomlWriter, KeysAndScalars) {
    EXPECT_EQ(format_key("plain-key_1"), "plain-key_1");
    // Left bare, the dot would split this into key b inside table a.
    EXPECT_EQ(format_key("a.b"), "\"a.b\"");
    // An empty bare key is not valid TOML, so the quotes are required.
    EXPECT_EQ(format_key(""), "\"\"");
    // Each segment is quoted on its own and the joining dots stay outside the quotes.
    EXPECT_EQ(format_key_path({"lsp", "servers", "my server"}), "lsp.servers.\"my server\"");
    EXPECT_EQ(format_string("plain"), "\"plain\"");
    // A backslash alone selects a literal string in single quotes, where it needs no escape.
    EXPECT_EQ(format_string("C:\\path"), "'C:\\path'");
    // The apostrophe and the newline both rule out a single-line literal string, so this one falls
    // back to double quotes with escapes.
    EXPECT_EQ(format_string("it's \"q\"\n"), "\"it's \\\"q\\\"\\n\"");
    EXPECT_EQ(format_string("\x01"), "\"\\u0001\"");
    // The fraction keeps the type: plain "1" would read back as an integer.
    EXPECT_EQ(format_float(1.0), "1.0");
    EXPECT_EQ(format_float(0.1), "0.1");
    // An exponent already marks a float in TOML, so no ".0" is added.
    EXPECT_EQ(format_float(1e300), "1e+300");
    EXPECT_EQ(format_float(-HUGE_VAL), "-inf");
    EXPECT_EQ(format_float(NAN), "nan");
}

// Builds a tree whose insertion order differs from the order it must be written in, then checks
// the full text and reads it back.
TEST(TomlWriter, DocumentLayout) {
    Value root = Value::make_table(TableForm::root);
    root.insert("default_provider", Value::make_string(""));
    Value goal = Value::make_table();
    Value recovery = Value::make_table();
    recovery.insert("max_attempts", Value::make_integer(3));
    // goal holds nothing but this subtable, so the output has [goal.recovery] and no separate
    // [goal] header.
    goal.insert("recovery", recovery);
    root.insert("goal", goal);
    Value providers = Value::make_table();
    Value p = Value::make_table();
    p.insert("base_url", Value::make_string("http://x"));
    Value headers = Value::make_table();
    headers.insert("X-Key", Value::make_string("v"));
    // Inserted before models and one, yet written after them: keys that follow the headers table's
    // own header would belong to headers.
    p.insert("headers", headers);
    p.insert("models", Value::make_array({Value::make_string("a"), Value::make_string("b")}));
    // One element stays on its line, while the two models are spread over lines with a trailing
    // comma.
    p.insert("one", Value::make_array({Value::make_integer(1)}));
    providers.insert("my.provider", p);
    root.insert("providers", providers);
    Value empty = Value::make_table();
    // An empty table still gets its header, otherwise the key would be lost.
    root.insert("plugin", empty);
    Value ext = Value::make_table();
    ext.insert("name", Value::make_string("e"));
    ext.insert("opts", Value::make_inline_table());
    // The second element is empty and must still produce [[external]], or the count read back
    // would be 1.
    root.insert("external", Value::make_array_of_tables({ext, Value::make_table()}));
    // Inserted last but written second, because a root key placed after a table header would join
    // that table.
    root.insert("auto_update", Value::make_boolean(true));

    std::string text = serialize(root);
    EXPECT_EQ(text,
              "default_provider = \"\"\n"
              "auto_update = true\n"
              "\n[goal.recovery]\nmax_attempts = 3\n"
              "\n[providers.\"my.provider\"]\nbase_url = \"http://x\"\nmodels = [\n    \"a\",\n    \"b\",\n]\none = [1]\n"
              "\n[providers.\"my.provider\".headers]\nX-Key = \"v\"\n"
              "\n[plugin]\n"
              "\n[[external]]\nname = \"e\"\nopts = {}\n"
              "\n[[external]]\n");
    auto back = Document::parse(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->get({"providers", "my.provider", "headers", "X-Key"})->text, "v");
    EXPECT_EQ(back->get({"external"})->items.size(), 2u);
    // With pretty off, the same two-element array stays on one line.
    EXPECT_EQ(serialize(root, WriteOptions{.pretty = false}).find("models = [\"a\", \"b\"]") != std::string::npos, true);
}

TEST(TomlWriter, InlineValuesReadBackAsWritten) {
    Value t = Value::make_inline_table();
    // Covers a quote, a backslash, a tab and DEL, a control character that TOML does not allow raw
    // in a string.
    t.insert("s", Value::make_string("a\"b\\c\td\x7f"));
    // The magnitude is one more than INT64_MAX, so reading the digits as a positive int64 and then
    // negating would overflow.
    t.insert("i", Value::make_integer(INT64_MIN));
    t.insert("f", Value::make_float(-0.5));
    t.insert("d", Value::make_datetime(*parse_datetime("2024-02-29T12:30:00.25+05:30")));
    // Empty containers nested in an array must survive as two separate items.
    t.insert("a", Value::make_array({Value::make_array(), Value::make_inline_table()}));
    std::string text = "v = " + format_inline(t) + "\n";
    auto r = parse(text);
    ASSERT_TRUE(r) << text;
    const Value& v = *r->find("v");
    EXPECT_EQ(v.find("s")->text, "a\"b\\c\td\x7f");
    EXPECT_EQ(v.find("i")->as_int64(), INT64_MIN);
    EXPECT_EQ(v.find("f")->floating, -0.5);
    // The text keeps the fraction as .25 and the offset as +05:30, with no padding and no change
    // to UTC.
    EXPECT_EQ(v.find("d")->text, "2024-02-29T12:30:00.25+05:30");
    EXPECT_EQ(v.find("a")->items.size(), 2u);
}

// Starts from parsed source, changes some values, and adds an empty array of tables and invalid
// UTF-8. The written text must reflect the changes and still parse.
TEST(TomlWriter, EveryTreeIsWrittenSoThatItReadsBack) {
    auto doc = Document::parse("n = 0x10\nf = 1_000.5\nd = 1979-05-27\nkept = 0x20\nkept_f = 1e2\n");
    ASSERT_TRUE(doc);
    // root is a separate tree, so the edits below do not touch doc.
    Value root = doc->root();
    // Values changed in place: the new value is written, not the stale source text.
    root.find("n")->integer = 17;
    root.find("f")->floating = 2.5;
    root.find("d")->datetime.day = 28;
    // With no elements there is no [[servers]] header to write, so the key has to appear as an
    // empty array.
    root.insert("servers", Value::make_array_of_tables());
    // Holds a stray byte, a lead byte followed by "(", and an encoded surrogate. TOML text must be
    // UTF-8, so these cannot be written as they are.
    root.insert("bad\xff key", Value::make_string("bad \xc3\x28 value \xed\xa0\x80 end"));

    std::string text = serialize(root);
    EXPECT_NE(text.find("n = 17\n"), std::string::npos) << text;
    EXPECT_NE(text.find("f = 2.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("d = 1979-05-28\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kept = 0x20\n"), std::string::npos) << "unchanged numbers keep their notation";
    EXPECT_NE(text.find("kept_f = 1e2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("servers = []\n"), std::string::npos) << "an empty array of tables does not vanish";

    auto back = Document::parse(text);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_TRUE(back->get({"servers"}));
    EXPECT_TRUE(back->get({"servers"})->items.empty());
    EXPECT_EQ(back->get({"n"})->integer, 17);
    // The stray byte in the key became U+FFFD, so the lookup uses the replaced spelling.
    const Value* bad = back->get({"bad\xef\xbf\xbd key"});
    ASSERT_TRUE(bad) << text;
    // The broken lead byte gives one U+FFFD and "(" survives; the surrogate gives three, one for
    // each byte.
    EXPECT_EQ(bad->text, "bad \xef\xbf\xbd( value \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd end");
}

}  // namespace
