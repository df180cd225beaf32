// In-place edits on hand-written documents with comments: exact text before and after.
#include <gtest/gtest.h>

#include "base/toml/document.hpp"

using namespace quorvel::toml;

namespace {

// Parses small documents, edits them in place and compares the resulting text exactly, so a
// disturbed comment, blank line or quote style outside the edited part shows up. Many tests start
// from this shared text: `parsed` gives each its own Document, and `replaced` builds the expected
// text by swapping one fragment. Edits within a test build on one another, so their order matters.
// An edit returns a result that can fail, and for `remove` the value inside says whether anything
// was there to remove.
const char* kConfig = R"(# Quorvel config
default_model = "gpt"  # the default

[provider_accounts.openai]
provider = "openai"
api_key = 'sk-1'

# Models
[models.gpt]
account = "openai"
model = "gpt-4"

# local model below
[models.local]
account = "ollama"   # local
model = "llama"
)";

// A parse failure is recorded and an empty Document returned, so the caller carries on without
// reading a failed result.
Document parsed(const std::string& text) {
    auto doc = Document::parse(text);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().display());
    return doc ? std::move(doc).value() : Document();
}

// Only the first occurrence is swapped, so `from` must be long enough to pick out the intended
// place.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(DocumentEdit, SetExistingKeyKeepsItsPlaceAndDropsTheOldTrailingComment) {
    Document doc = parsed(kConfig);
    // An empty table path means the root of the document.
    ASSERT_TRUE(doc.set({}, "default_model", Value::make_string("local")));
    EXPECT_EQ(doc.text(), replaced(kConfig, "default_model = \"gpt\"  # the default", "default_model = \"local\""));
    // The new value may have another type than the old one; the "# local" comment and the spaces
    // before it go with the old value.
    ASSERT_TRUE(doc.set({"models", "local"}, "account", Value::make_integer(7)));
    EXPECT_EQ(doc.get({"models", "local", "account"})->as_int64(), 7);
    EXPECT_NE(doc.text().find("account = 7\nmodel = \"llama\""), std::string::npos);
}

TEST(DocumentEdit, SetNewKeyGoesAfterTheTablesLastKey) {
    Document doc = parsed(kConfig);
    ASSERT_TRUE(doc.set({"models", "gpt"}, "context_window", Value::make_integer(128000)));
    // The key lands before the blank line, because the comment after that line belongs to the next
    // table.
    EXPECT_EQ(doc.text(), replaced(kConfig, "model = \"gpt-4\"\n", "model = \"gpt-4\"\ncontext_window = 128000\n"));
    // A root key has to stand above the first header; written any lower, TOML would count it as
    // part of the table before it.
    ASSERT_TRUE(doc.set({}, "auto_update", Value::make_boolean(false)));
    EXPECT_NE(doc.text().find("# the default\nauto_update = false\n\n[provider_accounts.openai]"), std::string::npos);
}

TEST(DocumentEdit, RemoveTableTakesItsCommentsAndLeavesTheRest) {
    Document doc = parsed(kConfig);
    auto removed = doc.remove({"models", "gpt"});
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    // The "# Models" line and the blank line after the table go too, while the comment of the
    // following table stays.
    EXPECT_EQ(doc.text(), replaced(kConfig, "# Models\n[models.gpt]\naccount = \"openai\"\nmodel = \"gpt-4\"\n\n", ""));
    EXPECT_EQ(doc.get({"models", "gpt"}), nullptr);
    ASSERT_NE(doc.get({"models", "local"}), nullptr);
}

TEST(DocumentEdit, RemoveMissingOrDifferentlyCasedNameChangesNothing) {
    Document doc = parsed(kConfig);
    // Three ways to miss: a name in other case, an unknown parent, and a path that runs out two
    // steps early. None is an error; the result just holds false.
    for (KeyPath path : {KeyPath{"models", "GPT"}, KeyPath{"nothing", "gpt"}, KeyPath{"models", "gpt", "x", "y"}}) {
        auto removed = doc.remove(path);
        ASSERT_TRUE(removed);
        EXPECT_FALSE(*removed);
        EXPECT_EQ(doc.text(), kConfig);
    }
}

TEST(DocumentEdit, RemoveLastTableAndPlainKeys) {
    Document doc = parsed(kConfig);
    ASSERT_TRUE(doc.remove({"models", "local"}));
    // At the end of the document the blank line above the table goes, so the text ends in a single
    // line break.
    EXPECT_EQ(doc.text(), replaced(kConfig, "\n\n# local model below\n[models.local]\naccount = \"ollama\"   # local\nmodel = \"llama\"\n", "\n"));
    ASSERT_TRUE(doc.remove({"default_model"}));
    // The comment lines directly above a key go with it.
    EXPECT_EQ(doc.text().substr(0, 20), "\n[provider_accounts.");
}

TEST(DocumentEdit, EnsureTableAddsOneHeaderAfterItsSiblings) {
    Document doc = parsed(kConfig);
    // The last table under "models" closes the document, so the new header goes to the very end.
    ASSERT_TRUE(doc.ensure_table({"models", "new"}));
    ASSERT_TRUE(doc.set({"models", "new"}, "account", Value::make_string("x")));
    EXPECT_EQ(doc.text(), std::string(kConfig) + "\n[models.new]\naccount = \"x\"\n");
    ASSERT_TRUE(doc.ensure_table({"models", "new"}));  // already there: no change
    EXPECT_EQ(doc.text(), std::string(kConfig) + "\n[models.new]\naccount = \"x\"\n");
    ASSERT_TRUE(doc.ensure_table({"provider_accounts", "two"}));
    // Here the last sibling is in the middle, so the header is placed between it and the comment
    // of the next table.
    EXPECT_NE(doc.text().find("api_key = 'sk-1'\n\n[provider_accounts.two]\n\n# Models"), std::string::npos);
}

TEST(DocumentEdit, EnsureTableInAnEmptyDocumentWritesNoParentHeader) {
    Document doc;
    ASSERT_TRUE(doc.ensure_table({"provider_accounts", "acme"}));
    ASSERT_TRUE(doc.set({"provider_accounts", "acme"}, "provider", Value::make_string("openai")));
    // The slash does not split the name: "acme/m" is one step, and it is written in quotes because
    // a bare TOML key cannot hold a slash.
    ASSERT_TRUE(doc.ensure_table({"models", "acme/m"}));
    ASSERT_TRUE(doc.set({"models", "acme/m"}, "model", Value::make_string("m")));
    EXPECT_EQ(doc.text(), "[provider_accounts.acme]\nprovider = \"openai\"\n\n[models.\"acme/m\"]\nmodel = \"m\"\n");
}

TEST(DocumentEdit, EnsureTableRefusesAnInlineTableOrValue) {
    Document doc = parsed("models = { a = { model = \"x\" } }\nname = 1\n");
    // TOML does not let a header extend an inline table, so adding a child this way has to be
    // refused.
    EXPECT_FALSE(doc.ensure_table({"models", "b"}));
    EXPECT_FALSE(doc.ensure_table({"name"}));
    EXPECT_EQ(doc.text(), "models = { a = { model = \"x\" } }\nname = 1\n");
}

TEST(DocumentEdit, InlineTablesAndDottedKeys) {
    Document doc = parsed("headers = { A = \"1\", B = \"2\" }\nsite.name = \"x\" # keep\nother = 1\n");
    ASSERT_TRUE(doc.set({"headers"}, "C", Value::make_string("3")));
    EXPECT_EQ(doc.text(), "headers = { A = \"1\", B = \"2\", C = \"3\" }\nsite.name = \"x\" # keep\nother = 1\n");
    // The first entry takes the comma after it, and the last one, removed below, takes the comma
    // before it. Either way no stray comma is left.
    ASSERT_TRUE(doc.remove({"headers", "A"}));
    EXPECT_EQ(doc.text(), "headers = { B = \"2\", C = \"3\" }\nsite.name = \"x\" # keep\nother = 1\n");
    ASSERT_TRUE(doc.remove({"headers", "C"}));
    EXPECT_EQ(doc.text(), "headers = { B = \"2\" }\nsite.name = \"x\" # keep\nother = 1\n");
    // This table exists only through a dotted key, so the new key is written in dotted form too,
    // right after its sibling and before `other`.
    ASSERT_TRUE(doc.set({"site"}, "url", Value::make_string("u")));
    EXPECT_EQ(doc.text(), "headers = { B = \"2\" }\nsite.name = \"x\" # keep\nsite.url = \"u\"\nother = 1\n");
    // Removes each line that makes up the dotted table, with the trailing "# keep" comment.
    ASSERT_TRUE(doc.remove({"site"}));
    EXPECT_EQ(doc.text(), "headers = { B = \"2\" }\nother = 1\n");
    Document empty = parsed("h = {}\n");
    ASSERT_TRUE(empty.set({"h"}, "k", Value::make_boolean(true)));
    EXPECT_EQ(empty.text(), "h = { k = true }\n");
}

TEST(DocumentEdit, ValuesInsideInlineTablesStayInline) {
    struct Case {
        const char* name;
        const char* text;
        KeyPath table;
        const char* key;
        const char* expected;
    } cases[] = {
        {"a table value for a key of a dotted table in an inline table", "t = { a.b = 1, c = 2 }\n", {"t", "a"}, "b",
         "t = { a.b = { x = 1 }, c = 2 }\n"},
        {"a dotted table in an inline table replaced by a table", "t = { a.b = 1, c = 2 }\n", {"t"}, "a",
         "t = { c = 2, a = { x = 1 } }\n"},
        {"the dotted tables on the way existed only through the old value", "t = { a.b.c = 1 }\n", {"t", "a"}, "b",
         "t = { a.b = { x = 1 } }\n"},
    };
    for (const Case& c : cases) {
        Document doc = parsed(c.text);
        // No header can stand inside an inline table, so in each case this one-key table must be
        // written as `{ x = 1 }`.
        Value table = Value::make_table();
        table.insert("x", Value::make_integer(1));
        auto set = doc.set(c.table, c.key, table);
        ASSERT_TRUE(set) << c.name << ": " << set.error().to_string();
        EXPECT_EQ(doc.text(), c.expected) << c.name;
    }
}

TEST(DocumentEdit, AnEmptyArrayOfTablesIsWrittenAsAnEmptyArray) {
    Document doc = parsed("a = 1\n\n[[servers]]\nname = \"x\"\n");
    // An array of tables is written as one header per element. With no elements there is no header
    // left, so the key becomes a plain empty array among the root keys.
    ASSERT_TRUE(doc.set({}, "servers", Value::make_array_of_tables()));
    EXPECT_EQ(doc.text(), "a = 1\nservers = []\n");
    ASSERT_TRUE(doc.get({"servers"}));
    ASSERT_TRUE(doc.set({}, "fresh", Value::make_array_of_tables()));
    EXPECT_EQ(doc.text(), "a = 1\nservers = []\nfresh = []\n");
}

TEST(DocumentEdit, PathsReachAnyElementOfAnArrayOfTables) {
    Document doc = parsed("[[servers]]\nname = \"a\"\n\n[[servers]]\nname = \"b\"\n\n[[servers]]\nname = \"c\"\n");
    // Elements count from zero, and an element step can stand anywhere in a path between the
    // names.
    const KeyStep first = KeyStep::element(0);
    EXPECT_EQ(doc.get({"servers", KeyStep::element(1), "name"})->text, "b");
    EXPECT_EQ(doc.get({"servers", "name"})->text, "c") << "without an element step: the last element";
    EXPECT_FALSE(doc.get({"servers", KeyStep::element(3), "name"}));

    ASSERT_TRUE(doc.set({"servers", first}, "name", Value::make_string("A")));
    // A `[servers.env]` header belongs to the closest `[[servers]]` above it, so for the first
    // element it must be placed before the second one starts.
    ASSERT_TRUE(doc.ensure_table({"servers", first, "env"}));
    ASSERT_TRUE(doc.set({"servers", first, "env"}, "X", Value::make_string("1")));
    EXPECT_EQ(doc.text(),
              "[[servers]]\nname = \"A\"\n\n[servers.env]\nX = \"1\"\n\n[[servers]]\nname = \"b\"\n\n"
              "[[servers]]\nname = \"c\"\n");
    EXPECT_EQ(doc.get({"servers", first, "env", "X"})->text, "1");

    ASSERT_TRUE(*doc.remove({"servers", KeyStep::element(1)}));
    EXPECT_EQ(doc.text(), "[[servers]]\nname = \"A\"\n\n[servers.env]\nX = \"1\"\n\n[[servers]]\nname = \"c\"\n");
    // Removing an element past the end succeeds with false, while setting a key in one, as below,
    // is an error.
    EXPECT_FALSE(*doc.remove({"servers", KeyStep::element(5)}));
    EXPECT_FALSE(doc.set({"servers", KeyStep::element(5)}, "name", Value::make_string("z")));
}

TEST(DocumentEdit, ArraysOfTablesAppendAfterTheLastElement) {
    Document doc = parsed("[[subagent.external]]\nname = \"a\"\n\n# tail\n[ui]\nx = 1\n");
    Value t = Value::make_table();
    t.insert("name", Value::make_string("b"));
    ASSERT_TRUE(doc.append_table({"subagent", "external"}, t));
    // The new element goes in front of "# tail", which belongs to the `[ui]` table after it.
    EXPECT_EQ(doc.text(), "[[subagent.external]]\nname = \"a\"\n\n[[subagent.external]]\nname = \"b\"\n\n# tail\n[ui]\nx = 1\n");
    ASSERT_EQ(doc.get({"subagent", "external"})->items.size(), 2u);
    ASSERT_TRUE(doc.append_table({"fresh"}, t));
    EXPECT_TRUE(doc.text().ends_with("\n[ui]\nx = 1\n\n[[fresh]]\nname = \"b\"\n")) << doc.text();
    // A plain table of that name exists already, and it cannot also be an array of tables.
    EXPECT_FALSE(doc.append_table({"ui"}, t));
    ASSERT_TRUE(doc.remove({"subagent", "external"}));
    EXPECT_EQ(doc.text().substr(0, 15), "# tail\n[ui]\nx =");
}

TEST(DocumentEdit, SetReplacesAMultiLineValueAndATableWithAValue) {
    Document doc = parsed("list = [\n    1,\n    2,\n] # nums\n\n[t]\na = 1\n\n[t.sub]\nb = 2\n");
    ASSERT_TRUE(doc.set({}, "list", Value::make_array({Value::make_string("x")})));
    // The value is replaced as a unit from bracket to bracket, along with the "# nums" comment
    // behind it.
    EXPECT_EQ(doc.text(), "list = [\"x\"]\n\n[t]\na = 1\n\n[t.sub]\nb = 2\n");
    // The nested `[t.sub]` has to go as well; left in place, it would define `t` a second time.
    ASSERT_TRUE(doc.set({}, "t", Value::make_integer(3)));
    EXPECT_EQ(doc.text(), "list = [\"x\"]\nt = 3\n");
}

TEST(DocumentEdit, ImplicitTableGetsAHeaderWhenAKeyIsSet) {
    Document doc = parsed("[a.b]\nx = 1\n");
    ASSERT_TRUE(doc.set({"a"}, "y", Value::make_integer(2)));
    // The table `a` was only implied by `[a.b]`. TOML allows its own header to come later, so the
    // existing lines need not move.
    EXPECT_EQ(doc.text(), "[a.b]\nx = 1\n\n[a]\ny = 2\n");
    EXPECT_EQ(doc.get({"a", "y"})->as_int64(), 2);
}

TEST(DocumentEdit, NewLinesFollowTheDocumentsLineBreaks) {
    Document doc = parsed("# c\r\na = 1\r\n\r\n[t]\r\nb = 2\r\n");
    ASSERT_TRUE(doc.set({}, "z", Value::make_integer(3)));
    ASSERT_TRUE(doc.ensure_table({"u"}));
    ASSERT_TRUE(doc.remove({"t"}));
    // Both inserted lines end in \r\n like the rest, and removing `[t]` leaves exactly one blank
    // line before `[u]`.
    EXPECT_EQ(doc.text(), "# c\r\na = 1\r\nz = 3\r\n\r\n[u]\r\n");
}

// Cases the fuzzer found.
TEST(DocumentEdit, TrickyLayouts) {
    // A table that exists only through the array of tables being replaced.
    Document aot = parsed("[[a.b]]\nx = 2\n");
    // Dropping the only `[[a.b]]` also drops the implied table `a`, so the edit has to write an
    // `[a]` header to hold the new value.
    ASSERT_TRUE(aot.set({"a"}, "b", Value::make_string("v")));
    EXPECT_EQ(aot.get({"a", "b"})->text, "v");
    EXPECT_EQ(aot.text(), "[a]\nb = \"v\"\n");

    // Dotted keys inside inline tables.
    Document dotted = parsed("e = {a.b = 1, c = 2}\nf = {a.b=1}\n");
    ASSERT_TRUE(dotted.set({"f"}, "z", Value::make_integer(1)));
    ASSERT_TRUE(dotted.remove({"e", "a"}));
    EXPECT_EQ(dotted.text(), "e = {c = 2}\nf = {a.b=1, z = 1}\n");

    // Multi-line inline tables: the comma may stand on a later line.
    Document multi = parsed("t = {\n\ta = {\n\t\tb = 1,\n\t}\n, c = 2}\n");
    // The comma on the line after the closing brace goes with the entry, and `c` takes over the
    // indentation of the removed key.
    ASSERT_TRUE(multi.remove({"t", "a"}));
    EXPECT_EQ(multi.text(), "t = {\n\tc = 2}\n");

    // Inside `f`, the table `a` exists only as the dotted `a.b`, so the new key is appended as
    // `a.y`.
    ASSERT_TRUE(dotted.set({"f", "a"}, "y", Value::make_integer(6)));
    EXPECT_EQ(dotted.get({"f", "a", "y"})->as_int64(), 6);
    EXPECT_EQ(dotted.text(), "e = {c = 2}\nf = {a.b=1, z = 1, a.y = 6}\n");

    Document commented = parsed("t = {# a, b\n\tc = 2, d = 3,\n\te = 4}\n");
    // The comma inside "# a, b" is comment text and must not be taken for a separator between
    // entries.
    ASSERT_TRUE(commented.remove({"t", "e"}));
    EXPECT_EQ(commented.text(), "t = {# a, b\n\tc = 2, d = 3,\n\t}\n");
    ASSERT_TRUE(commented.remove({"t", "d"}));
    EXPECT_EQ(commented.text(), "t = {# a, b\n\tc = 2, \n\t}\n");

    // A line inside a multi-line string that looks like a comment is not the next key's comment.
    Document ml = parsed("s = \"\"\"\n# not a comment \"\"\"\nk = 1\n");
    // The line above `k` starts with a hash sign but is string content; taking it along would cut
    // the string open.
    ASSERT_TRUE(ml.remove({"k"}));
    EXPECT_EQ(ml.text(), "s = \"\"\"\n# not a comment \"\"\"\n");
}

TEST(DocumentEdit, MissingTableIsAnErrorAndNothingChanges) {
    Document doc = parsed(kConfig);
    // Setting a key does not create a table that is entirely absent; `ensure_table` has to come
    // first.
    EXPECT_FALSE(doc.set({"nope"}, "k", Value::make_integer(1)));
    EXPECT_EQ(doc.text(), kConfig);
}

// Uses repeated single removals as the reference for the batch call: both start from the same text
// and must end in the same text and the same count. The cases cover places where neighbouring
// removals could interfere, such as shared commas, closing comments and element indexes.
TEST(DocumentEdit, RemoveEachGivesTheTextOfRemovingOneByOne) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<KeyPath> paths;
    } cases[] = {
        {"keys of header tables, the last one before closing comments",
         "[p.a]\nx = 1\n# price\npricing = 2\n\n[p.b]\npricing = { in = 1 }\ny = 3\n\n[p.c]\npricing = 4\n\n# end\n",
         {{"p", "a", "pricing"}, {"p", "b", "pricing"}, {"p", "c", "pricing"}}},
        {"keys of inline tables and dotted keys", "p = { a = { x = 1, pricing = 2 }, b = { pricing = 3 } }\nq.pricing = 1\nq.z = 2\n",
         {{"p", "a", "pricing"}, {"p", "b", "pricing"}, {"q", "pricing"}}},
        {"neighbours in one inline table", "h = { a = 1, b = 2, c = 3, d = 4 }\n", {{"h", "a"}, {"h", "c"}, {"h", "d"}}},
        {"whole tables and an element of an array of tables",
         "top = 1\n[t.one]\nk = 1\n[t.two]\nk = 2\n[[arr]]\nn = 1\n[[arr]]\nn = 2\n",
         {{"t", "one"}, {"arr", KeyStep::element(0)}, {"top"}}},
        {"missing paths among present ones", "[p.a]\npricing = 1\nx = 2\n", {{"p", "z", "pricing"}, {"p", "a", "pricing"}, {"none"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document one_by_one = parsed(c.text);
        std::size_t present = 0;
        // Removed last first, so that no removal shifts an element index of a later one.
        for (auto it = c.paths.rbegin(); it != c.paths.rend(); ++it) {
            auto removed = one_by_one.remove(*it);
            ASSERT_TRUE(removed) << removed.error().to_string();
            // Paths that match nothing are not counted. In the last case only `p.a.pricing`
            // exists, so three paths give a count of 1.
            present += *removed ? 1 : 0;
        }
        // Parsed afresh, because the first document has already been edited.
        Document at_once = parsed(c.text);
        auto removed = at_once.remove_each(c.paths);
        ASSERT_TRUE(removed) << removed.error().to_string();
        EXPECT_EQ(*removed, present);
        EXPECT_EQ(at_once.text(), one_by_one.text());
    }
}

}  // namespace
