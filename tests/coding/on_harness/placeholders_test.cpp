// Per-runtime values in the coding layer: whatever characters a path or a name holds, every
// layer still parses and keeps the value exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "assembly_fixture.hpp"
#include "coding/on_harness/layers/embedded_layers.hpp"
#include "coding/on_harness/placeholders.hpp"
#include "plexus/row_tree.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;

struct Awkward {
    const char* name;
    std::string dir_name;
    std::string model;
    std::string product;
};

class AwkwardValues : public ::testing::TestWithParam<Awkward> {};

TEST_P(AwkwardValues, EveryLayerParsesAndKeepsTheValue) {
    const Awkward& c = GetParam();
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / c.dir_name;
    fs::create_directories(in.working_dir);
    in.home = scratch / "home";
    in.attended = false;
    in.model = c.model;
    in.options.product = c.product;
    in.options.provider = c.product;

    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    const std::string wd = in.working_dir.string();
    for (const char* id : {"tool-open-file-workspace", "tool-write-approval", "tool-bash-workspace", "verify-cadence"})
        EXPECT_EQ(config_string(*app, id, "working_dir"), wd) << id;
    EXPECT_EQ(config_string(*app, "tool-output-artifact", "dir"), (in.working_dir / ".quorvel" / "artifacts").string());
    EXPECT_EQ(config_bool(*app, "verify-cadence", "force"), true);
    EXPECT_EQ(config_string(*app, "persona-quorvel", "model"), c.model);
    EXPECT_EQ(config_string(*app, "persona-quorvel", "product"), c.product);
    EXPECT_EQ(config_string(*app, "fs", "root"), wd);
    EXPECT_EQ(config_string(*app, "agent-loop", "working_dir"), wd);

    // The second part of the coding layer on its own, before the persona patch replaces a value.
    PlaceholderValues values{in.working_dir, in.working_dir / "art", c.model, c.product, c.product, false};
    auto second = plexus::row_tree::parse_layer(fill_placeholders(layers::coding_layer_second_text(), values));
    ASSERT_TRUE(second) << second.error().message();
    std::vector<plexus::RowEntry> entries;
    ASSERT_TRUE(plexus::row_tree::apply_ops(entries, *second));
    for (const auto& entry : entries) {
        if (entry.id != "persona-quorvel") continue;
        const toml::Value* table = entry.config.table();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->find("model")->text, c.model);
        EXPECT_EQ(table->find("provider")->text, c.product);
        EXPECT_EQ(table->entries().size(), 3U) << "a value must not add keys";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, AwkwardValues,
    ::testing::Values(Awkward{"quote", "it's \"here\"", "gpt \"x\"", "Q\"uo"},
                      Awkward{"backslash", "a\\b\\", "m\\", "p\\\\"},
                      Awkward{"line_feed", "two\nlines", "m\nx = 1", "p\r\n"},
                      Awkward{"non_ascii", "项目 ünï", "模型-ü", "Ωmega"},
                      Awkward{"key_injection", "wd", "x\", force = true, extra = \"", "p' }\n[[insert]]\nname = 'x"},
                      Awkward{"placeholder_spelling", "dir {model} {force_verify}", "{working_dir}", "{provider}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Placeholders, InvalidUtf8IsReplacedAndStillOneString) {
    PlaceholderValues values;
    values.working_dir = std::string("bad\xff\xfe" "dir");
    const std::string filled = fill_placeholders("config = { working_dir = {working_dir}, f = {force_verify} }",
                                                 values);
    auto layer = plexus::row_tree::parse_layer("[[insert]]\nname = \"r\"\n" + filled);
    ASSERT_TRUE(layer) << filled;
    EXPECT_NE(filled.find("bad\xEF\xBF\xBD"), std::string::npos) << filled;
    EXPECT_NE(filled.find("f = false"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
