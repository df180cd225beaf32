// Layer documents read into edits, edits applied to entry lists, and stacks of layers.
#include "plexus/row_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/toml/value.hpp"

namespace quorvel::plexus {
namespace {

// Feeds small TOML layers through parse_layer, extend_ops and apply_ops, and compares the
// resulting rows as flat text values. The defaulted equality lets a whole list be compared at
// once, so position and duplicates count as well as content. Tests of valid text go through parse,
// while stack runs several layers from text to final rows and hands back the error of whichever
// step fails. Where layer text can't produce the wanted state, the tests build entries or edits by
// hand.
struct Shown {
    std::string id, plugin;
    bool disabled;
    std::string config;  // "k=v,k=v" of the table's integer and string entries
    bool operator==(const Shown&) const = default;
};

// A config without a table and one with an empty table both give "", so expectations written with
// "" accept either. String values appear without quotes: mode = "yolo" becomes mode=yolo.
std::string show_config(const RowConfig& config) {
    std::string out;
    if (!config.table()) return out;
    for (const toml::Entry& e : config.table()->entries()) {
        // The comma goes in front of each entry but the first, so k=1 followed by j=2 gives
        // "k=1,j=2" with nothing trailing.
        if (!out.empty()) out += ',';
        out += e.key + "=" + e.value.text;
    }
    return out;
}

std::vector<Shown> show(const std::vector<RowEntry>& entries) {
    std::vector<Shown> out;
    for (const RowEntry& e : entries) out.push_back({e.id, e.plugin, e.disabled, show_config(e.config)});
    return out;
}

// A parse failure is recorded without ending the test, and the caller then gets an empty list.
// Tests that index into the result must therefore assert its size first.
std::vector<EntryOp> parse(std::string_view text) {
    auto ops = row_tree::parse_layer(text);
    EXPECT_TRUE(ops.has_value()) << (ops ? "" : ops.error().to_string());
    return ops ? std::move(ops).value() : std::vector<EntryOp>{};
}

// Applies each layer in turn to an empty list.
Result<std::vector<RowEntry>> stack(const std::vector<std::string>& layers) {
    // Edits of all layers are gathered before the first is applied, so a syntax error in the last
    // layer is returned before apply_ops is reached.
    std::vector<EntryOp> ops;
    for (const auto& text : layers) {
        auto layer = row_tree::parse_layer(text);
        if (!layer) return std::move(layer).error();
        // Appending keeps layer order: a remove in layer one still runs before an insert in layer
        // two, although within one layer inserts come first.
        row_tree::extend_ops(ops, std::move(layer).value());
    }
    std::vector<RowEntry> entries;
    auto applied = row_tree::apply_ops(entries, ops);
    // The partly edited list is dropped here. A test that wants to see how far the edits got has
    // to call apply_ops on its own list.
    if (!applied) return std::move(applied).error();
    return entries;
}

// The five tables are written in mixed order and yield four edits, because both inserts share one
// Insert edit. Patches keep their order among themselves.
TEST(RowTreeParse, EditsComeInsertsFirstThenPatchesThenRemoves) {
    auto ops = parse(R"(
[[remove]]
id = "gone"

[[patch]]
id = "p1"
disabled = true

[[insert]]
name = "agent-loop"
config = { max_rounds = 3 }

[[patch]]
id = "p2"
name = "other"
config = {}

[[insert]]
name = "tui-panel-mascot"
id = "mascot"
disabled = true
)");
    ASSERT_EQ(ops.size(), 4u);
    const auto& insert = std::get<EntryOp::Insert>(ops[0].op);
    // The first entry has no id and takes its name as id; the second keeps the id it was given.
    EXPECT_EQ(show(insert.entries),
              (std::vector<Shown>{{"agent-loop", "agent-loop", false, "max_rounds=3"},
                                  {"mascot", "tui-panel-mascot", true, ""}}));
    const auto& p1 = std::get<EntryOp::Patch>(ops[1].op);
    EXPECT_EQ(p1.id, "p1");
    EXPECT_EQ(p1.disabled, std::optional<bool>(true));
    // Fields left out of a patch stay unset rather than taking a default, so applying the patch
    // can tell "leave alone" from "set to false".
    EXPECT_FALSE(p1.config.has_value());
    EXPECT_FALSE(p1.name.has_value());
    const auto& p2 = std::get<EntryOp::Patch>(ops[2].op);
    EXPECT_EQ(p2.name, std::optional<std::string>("other"));
    // An empty table counts as present. This is what lets config = {} clear a configuration while
    // a missing config keeps it.
    ASSERT_TRUE(p2.config.has_value());
    EXPECT_FALSE(p2.disabled.has_value());
    EXPECT_EQ(std::get<EntryOp::Remove>(ops[3].op).id, "gone");
}

TEST(RowTreeParse, LayerWithoutInsertsHasNoInsertEdit) {
    // Without inserts the list must not start with an empty Insert edit, or the Remove would sit
    // at index 1.
    auto ops = parse("[[remove]]\nid = \"a\"\n");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<EntryOp::Remove>(ops[0].op));
    EXPECT_TRUE(parse("").empty());
}

// Unknown keys don't fail the layer; they are listed through the optional second argument.
TEST(RowTreeParse, UnknownKeysAreSkippedAndReported) {
    std::vector<row_config::SkippedKey> skipped;
    auto ops = row_tree::parse_layer(R"(
title = "my layer"

[[insert]]
name = "a"
colour = "blue"

[[patch]]
id = "a"
disabld = false
)",
                                     &skipped);
    ASSERT_TRUE(ops.has_value()) << ops.error().to_string();
    ASSERT_EQ(ops->size(), 2u);
    const auto& patch = std::get<EntryOp::Patch>((*ops)[1].op);
    // The misspelt disabld must not be taken for disabled, so the field stays unset even though
    // the report names the likely key.
    EXPECT_FALSE(patch.disabled.has_value());
    // Each record holds the key's path with a zero-based element index, the struct being read, and
    // a known key close to the misspelling. Nothing is suggested for title or colour.
    EXPECT_EQ(skipped, (std::vector<row_config::SkippedKey>{{"title", "RawLayer", std::nullopt},
                                                             {"insert[0].colour", "RawEntry", std::nullopt},
                                                             {"patch[0].disabld", "RawPatch", "disabled"}}));
}

// One layer that must be refused. A null message means that only the start of the error text is
// compared.
struct BadLayer {
    const char* name;
    const char* text;
    const char* message;
};

TEST(RowTreeParse, BadLayersFailWithTheReadersMessage) {
    const BadLayer cases[] = {
        {"insert without name", "[[insert]]\nid = \"x\"\n",
         "config error: TOML parse error at line 1, column 1\n  |\n1 | [[insert]]\n  | ^^^^^^^^^^\n"
         "missing field `name`"},
        {"patch without id", "[[patch]]\ndisabled = true\n",
         "config error: TOML parse error at line 1, column 1\n  |\n1 | [[patch]]\n  | ^^^^^^^^^\n"
         "missing field `id`"},
        {"second remove without id", "[[remove]]\nid = \"a\"\n\n[[remove]]\n",
         "config error: TOML parse error at line 4, column 1\n  |\n4 | [[remove]]\n  | ^^^^^^^^^^\n"
         "missing field `id`"},
        {"element not a table", "insert = [\"x\"]\n",
         "config error: TOML parse error at line 1, column 11\n  |\n1 | insert = [\"x\"]\n  |           ^^^\n"
         "invalid type: string \"x\", expected struct RawEntry"},
        {"patch element a number", "patch = [5]\n",
         "config error: TOML parse error at line 1, column 10\n  |\n1 | patch = [5]\n  |          ^\n"
         "invalid type: integer `5`, expected struct RawPatch"},
        {"remove element a flag", "remove = [true]\n",
         "config error: TOML parse error at line 1, column 11\n  |\n1 | remove = [true]\n  |           ^^^^\n"
         "invalid type: boolean `true`, expected struct RawRemove"},
        {"config a string", "[[insert]]\nname = \"a\"\nconfig = \"x\"\n",
         "config error: TOML parse error at line 3, column 10\n  |\n3 | config = \"x\"\n  |          ^^^\n"
         "invalid type: string \"x\", expected a map"},
        {"insert not a list", "insert = 5\n",
         "config error: TOML parse error at line 1, column 10\n  |\n1 | insert = 5\n  |          ^\n"
         "invalid type: integer `5`, expected a sequence"},
        {"not toml", "[[insert]\n", nullptr},
    };
    for (const auto& c : cases) {
        auto ops = row_tree::parse_layer(c.text);
        // This has to stop the test, since the next step reads the error, which a successful
        // result doesn't have.
        ASSERT_FALSE(ops.has_value()) << c.name;
        std::string text = ops.error().to_string();
        if (c.message) {
            EXPECT_EQ(text, c.message) << c.name;
        } else {
            EXPECT_TRUE(text.starts_with("config error: TOML parse error at line 1")) << c.name << ": " << text;
        }
    }
}

// An element may be an array whose positions stand for fields: "loop" is the name, "main" the id
// and true the disabled flag. Shown lists the id first, so the expected row looks swapped. The
// fourth field may be left off.
TEST(RowTreeParse, ArrayFormOfAnElementReadsFieldsInOrder) {
    auto ops = parse("insert = [[\"loop\", \"main\", true]]\n");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(show(std::get<EntryOp::Insert>(ops[0].op).entries),
              (std::vector<Shown>{{"main", "loop", true, ""}}));

    // An empty array can't supply the name, and the error gives the full count of four fields.
    auto empty = row_tree::parse_layer("insert = [[]]\n");
    ASSERT_FALSE(empty.has_value());
    EXPECT_NE(empty.error().to_string().find("invalid length 0, expected struct RawEntry with 4 elements"),
              std::string::npos)
        << empty.error().to_string();
    // A remove has the id as its one field, so a second element is refused instead of being
    // ignored.
    auto too_long = row_tree::parse_layer("remove = [[\"a\", \"b\"]]\n");
    ASSERT_FALSE(too_long.has_value());
    EXPECT_NE(too_long.error().to_string().find("invalid length 2, expected fewer elements in array"),
              std::string::npos)
        << too_long.error().to_string();
}

// Layers run in the order listed, and expected is the complete final list in its final order.
struct StackCase {
    const char* name;
    std::vector<std::string> layers;
    std::vector<Shown> expected;
};

// In the last case max_rounds goes from 100 to 10 to 0 as each layer's table replaces the one
// before. The row trace is removed by layer two and inserted anew by layer three, so it ends up
// behind approval instead of in its old second place.
TEST(RowTreeApply, LayerStacks) {
    const StackCase cases[] = {
        {"remove listed before insert of the same id: the insert comes first",
         {"[[remove]]\nid = \"a\"\n\n[[insert]]\nname = \"a\"\n"},
         {}},
        {"insert of an existing id replaces it in place",
         {"[[insert]]\nname = \"a\"\nconfig = { k = 1 }\n\n[[insert]]\nname = \"z\"\n",
          "[[insert]]\nname = \"b\"\nid = \"a\"\n"},
         {{"a", "b", false, ""}, {"z", "z", false, ""}}},
        {"patching disabled off makes the row mountable",
         {"[[insert]]\nname = \"tui-panel-mascot\"\ndisabled = true\n",
          "[[patch]]\nid = \"tui-panel-mascot\"\ndisabled = false\n"},
         {{"tui-panel-mascot", "tui-panel-mascot", false, ""}}},
        {"a patch with only an id changes nothing",
         {"[[insert]]\nname = \"a\"\ndisabled = true\nconfig = { k = 1 }\n", "[[patch]]\nid = \"a\"\n"},
         {{"a", "a", true, "k=1"}}},
        {"config = {} empties the configuration",
         {"[[insert]]\nname = \"a\"\nconfig = { k = 1 }\n", "[[patch]]\nid = \"a\"\nconfig = {}\n"},
         {{"a", "a", false, ""}}},
        {"a patched config replaces the table, it is not merged",
         {"[[insert]]\nname = \"a\"\nconfig = { k = 1, j = 2 }\n",
          "[[patch]]\nid = \"a\"\nconfig = { max_rounds = 0 }\nname = \"b\"\n"},
         {{"a", "b", false, "max_rounds=0"}}},
        {"a layer may patch and remove what it inserts itself",
         {"[[patch]]\nid = \"a\"\ndisabled = true\n\n[[insert]]\nname = \"a\"\n\n[[insert]]\nname = \"b\"\n"
          "\n[[remove]]\nid = \"b\"\n"},
         {{"a", "a", true, ""}}},
        {"removing an absent id is no error", {"[[remove]]\nid = \"nothing\"\n"}, {}},
        {"unknown top-level and element keys are ignored",
         {"version = 2\n[extra]\nx = 1\n\n[[insert]]\nname = \"a\"\nplugin = \"b\"\n"},
         {{"a", "a", false, ""}}},
        {"three layers applied in order",
         {"[[insert]]\nname = \"agent-loop\"\nconfig = { max_rounds = 100 }\n\n[[insert]]\nname = \"trace\"\n"
          "\n[[insert]]\nname = \"tui-panel-mascot\"\ndisabled = true\n",
          "[[patch]]\nid = \"agent-loop\"\nconfig = { max_rounds = 10 }\n\n[[insert]]\nname = \"approval\"\n"
          "config = { mode = \"yolo\" }\n\n[[remove]]\nid = \"trace\"\n",
          "[[patch]]\nid = \"agent-loop\"\nconfig = { max_rounds = 0 }\n\n[[patch]]\nid = \"tui-panel-mascot\"\n"
          "disabled = false\n\n[[insert]]\nname = \"trace-json\"\nid = \"trace\"\n"},
         {{"agent-loop", "agent-loop", false, "max_rounds=0"},
          {"tui-panel-mascot", "tui-panel-mascot", false, ""},
          {"approval", "approval", false, "mode=yolo"},
          {"trace", "trace-json", false, ""}}},
    };
    for (const auto& c : cases) {
        auto entries = stack(c.layers);
        // A stack that fails ends the test here, because there are no entries to show; a mere
        // mismatch below lets the remaining cases run.
        ASSERT_TRUE(entries.has_value()) << c.name << ": " << entries.error().to_string();
        EXPECT_EQ(show(*entries), c.expected) << c.name;
    }
}

TEST(RowTreeApply, PatchOfAnAbsentRowFailsAfterEarlierEditsApplied) {
    const char* patch_only = "[[patch]]\nid = \"ghost\"\n";
    // The patch names a row that the first layer doesn't insert, and the error quotes that id.
    auto entries_or = stack({"[[insert]]\nname = \"a\"\n", patch_only});
    ASSERT_FALSE(entries_or.has_value());
    EXPECT_EQ(entries_or.error().to_string(), "config error: patch targets row `ghost`, which no earlier layer inserted");

    // A later layer's insert does not rescue an earlier layer's patch.
    EXPECT_FALSE(stack({patch_only, "[[insert]]\nname = \"ghost\"\n"}).has_value());

    // Here the list belongs to the test, so what a failed run leaves behind can be seen.
    std::vector<RowEntry> entries;
    std::vector<EntryOp> ops = parse("[[insert]]\nname = \"a\"\n");
    row_tree::extend_ops(ops, parse("[[patch]]\nid = \"b\"\ndisabled = true\n"));
    row_tree::extend_ops(ops, parse("[[insert]]\nname = \"c\"\n"));
    auto applied = row_tree::apply_ops(entries, ops);
    ASSERT_FALSE(applied.has_value());
    // Edits are made in place and not rolled back: a, inserted before the failing patch, stays.
    // The run stops at the failure, so c is not inserted.
    EXPECT_EQ(show(entries), (std::vector<Shown>{{"a", "a", false, ""}}));
}

TEST(RowTreeApply, RemoveDropsEveryEntryWithTheId) {
    // Built by hand, because an insert replaces a row with the same id and layers would not give
    // two rows called a.
    std::vector<RowEntry> entries{{"a", "x", {}, false}, {"b", "y", {}, false}, {"a", "z", {}, true}};
    ASSERT_TRUE(row_tree::apply_ops(entries, {EntryOp{EntryOp::Remove{"a"}}}).has_value());
    EXPECT_EQ(show(entries), (std::vector<Shown>{{"b", "y", false, ""}}));
}

TEST(RowTreeOps, PushInsertJoinsATrailingInsertElseStartsOne) {
    std::vector<EntryOp> ops;
    row_tree::push_insert(ops, RowEntry{"a", "a", {}, false});
    row_tree::push_insert(ops, RowEntry{"b", "b", {}, false});
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(std::get<EntryOp::Insert>(ops[0].op).entries.size(), 2u);

    // With a Remove at the end, the next insert has to open a new edit. Had it joined the first
    // Insert, the new a would be added before the remove and deleted by it.
    ops.push_back(EntryOp{EntryOp::Remove{"a"}});
    row_tree::push_insert(ops, RowEntry{"a", "c", {}, false});
    ASSERT_EQ(ops.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<EntryOp::Insert>(ops[2].op));

    std::vector<RowEntry> entries;
    ASSERT_TRUE(row_tree::apply_ops(entries, ops).has_value());
    // Row a is inserted, removed and inserted again with name c, so it now follows b.
    EXPECT_EQ(show(entries), (std::vector<Shown>{{"b", "b", false, ""}, {"a", "c", false, ""}}));
}

}  // namespace
}  // namespace quorvel::plexus
