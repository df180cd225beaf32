// The launch's own file reads: the headless prompt and the follow-up specification's limits.
#include <gtest/gtest.h>

#include "cli/session_launch.hpp"
#include "parse_fixture.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::cli {
namespace {

// Checks the launch's file readers for exact limits and unchanged content. read_follow_up_spec
// gives the file's bytes or an error, and headless_prompt gives the prompt from a parsed command
// line, or success without a prompt for an interactive launch. Both work on real files in a
// scratch tree.
TEST(FollowUpSpec, AtMost128KibOfUtf8) {
    quorvel::testing::ScratchTree tree;
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: accepted
    };
    // The limit is inclusive and counts bytes: 128 * 1024 = 131072 passes and one byte more is
    // refused. The lone 0xE9 byte is Latin-1 and not valid UTF-8. An empty file is accepted, so
    // emptiness is no error at this step.
    const Case cases[] = {
        {"exact.json", std::string(131'072, 'a'), ""},
        {"over.json", std::string(131'073, 'a'), "follow-up specification exceeds 128 KiB"},
        {"latin1.json", "{\"goal\":\"caf\xe9\"}", "follow-up specification must be UTF-8: invalid UTF-8"},
        {"empty.json", "", ""},
    };
    for (const Case& c : cases) {
        auto read = read_follow_up_spec(tree.file(c.name, c.bytes));
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
            EXPECT_EQ(read->size(), c.bytes.size());
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
    // Only the opening of the message is fixed, since the rest depends on the path and the system.
    auto missing = read_follow_up_spec(tree.path() / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("cannot open follow-up specification: ")) << missing.error().to_string();
}

TEST(HeadlessPrompt, TheOptionOrTheFileAndNoneForAnInteractiveLaunch) {
    quorvel::testing::ScratchTree tree;
    const auto file = tree.file("prompt.md", "  line one\nline two\n");
    // The surrounding spaces must survive, as must the leading spaces and final newline of the
    // file below: a prompt is passed on untrimmed.
    auto from_option = headless_prompt(cli_test_support::parsed_ok({"-p", " hi "}));
    ASSERT_TRUE(from_option);
    EXPECT_EQ(*from_option, " hi ");
    auto from_file = headless_prompt(cli_test_support::parsed_ok({"--prompt-file", file.string()}));
    ASSERT_TRUE(from_file);
    EXPECT_EQ(*from_file, "  line one\nline two\n");
    auto interactive = headless_prompt(cli_test_support::parsed_ok({}));
    ASSERT_TRUE(interactive);
    // The outer result is a success and the inner optional is empty, which tells "no prompt" apart
    // from a failed read.
    EXPECT_EQ(*interactive, std::nullopt);
}

}  // namespace
}  // namespace quorvel::cli
