// The list_directory tool: the golden tree, depths, skipped directories, the line cap and the
// refusals.
#include "capabilities/tools/list_tool.hpp"

#include <gtest/gtest.h>

#include "capabilities/tools/builtin.hpp"
#include "tool_support.hpp"

namespace quorvel::capabilities::tools {
namespace {

// Runs the directory listing tool on a small tree of files and compares its text output, for good
// calls and for refused ones. SetUp builds the tree before each test, and since gtest makes a new
// fixture for each test, a test may add files of its own without changing what the others see. The
// call() helper passes raw JSON arguments through the harness, so argument parsing is tested along
// with the listing.
class ListToolTest : public ::testing::Test {
protected:
    testing::ToolHarness harness;
    ListDirectoryTool tool{config::ProductDirs{}, new_unfenced_world()};

    void SetUp() override {
        harness.tree.file("README.md");
        harness.tree.file("src/main.rs");
        // Lies deeper than a listing with `{}` goes: that one ends at er/, while src with depth 9
        // reaches leaf.rs.
        harness.tree.file("src/deep/er/est/leaf.rs");
        harness.tree.file("target/debug/app");
        harness.tree.file(".quorvel/state.json");
        harness.tree.file(".github/workflows/ci.yml");
        harness.tree.dir("empty");
    }

    kernel::ToolResult call(const std::string& arguments) { return harness.call(tool, arguments); }
};

// Depth 0 prints the direct entries and each further step opens one more level, so `{}` lists what
// depth 2 would. Arguments may also come as an array, by position: path, then depth. An empty
// directory gives empty output, not an error.
TEST_F(ListToolTest, GoldenTreesAtEachDepth) {
    const struct {
        std::string arguments;
        std::string listing;
    } cases[] = {
        {"{}",
         ".github/\n  workflows/\n    ci.yml\n.quorvel/ (skipped)\nREADME.md\nempty/\nsrc/\n  deep/\n    er/\n  main.rs\n"
         "target/ (skipped)"},
        {R"({"depth":0})", ".github/\n.quorvel/ (skipped)\nREADME.md\nempty/\nsrc/\ntarget/ (skipped)"},
        {R"({"path":"src","depth":9})", "deep/\n  er/\n    est/\n      leaf.rs\nmain.rs"},
        {R"(["src", 1])", "deep/\n  er/\nmain.rs"},
        {R"({"path":"empty"})", ""},
    };
    for (const auto& c : cases) {
        const auto result = call(c.arguments);
        EXPECT_FALSE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.listing) << c.arguments;
    }
}

TEST_F(ListToolTest, LongListingsStopAtTwoHundredLines) {
    // Counting from 1000 keeps the names at four digits, so name order is number order and the 200
    // kept are f1000 to f1199.
    for (int i = 0; i < 250; ++i) harness.tree.file("wide/f" + std::to_string(1000 + i));
    const auto result = call(R"({"path":"wide"})");
    EXPECT_FALSE(result.is_error);
    const std::string tail = "\n  ... (truncated at 200 entries)";
    ASSERT_GT(result.output.size(), tail.size());
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail);
    // 199 newlines join the 200 names and one more starts the truncation line.
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 200);
    EXPECT_NE(result.output.find("\nf1199\n"), std::string::npos);
    EXPECT_EQ(result.output.find("f1200"), std::string::npos);
}

// A missing path is traced back to its nearest existing parent: for src/nope/more that is src,
// whose entries are then listed.
TEST_F(ListToolTest, RefusalsAndFailures) {
    const std::string root = harness.tree.path().string();
    const struct {
        std::string arguments;
        std::string output;
    } cases[] = {
        {R"({"path":"README.md"})", "Not a directory: " + root + "/README.md"},
        {R"({"path":"src/nope/more"})", "Directory not found: " + root + "/src/nope/more\nNearest existing directory: " +
                                            root + "/src \xE2\x80\x94 contains: deep/, main.rs"},
        {R"({"depth":-1})",
         "list_directory: invalid arguments: invalid value: integer `-1`, expected u64. Expected "
         "{\"path\":\"<dir>\",\"depth\":<int>} (both optional)."},
    };
    for (const auto& c : cases) {
        const auto result = call(c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.output);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::tools
