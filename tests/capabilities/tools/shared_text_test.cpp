// Text helpers the search and code-intelligence tools share: relative paths, match-line
// previews, resolved path lists and language-server item texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/shell/syntax_tree.hpp"
#include "capabilities/tools/comment_nodes.hpp"
#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/hover_text.hpp"
#include "capabilities/tools/text_lines.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::tools {
namespace {

TEST(RelativeDisplay, StripsTheBaseByWholeComponents) {
    struct Case {
        std::string path;
        std::string base;
        std::string expected;
    };
    // The base is removed only where whole components match: "/repository" merely starts with the
    // letters of "/repo" and is returned unchanged. Doubled slashes and "." vanish, ".." is kept
    // unresolved, and an invalid byte becomes U+FFFD.
    const Case cases[] = {
        {"/repo/src/a.rs", "/repo", "src/a.rs"},
        {"/repo/src/a.rs", "/repo/", "src/a.rs"},
        {"/repo//src/./a.rs", "/repo", "src/a.rs"},
        {"/repo", "/repo", ""},
        {"/repository/a.rs", "/repo", "/repository/a.rs"},
        {"/other/a.rs", "/repo", "/other/a.rs"},
        {"/repo/../x", "/repo", "../x"},
        {"src/a.rs", "/repo", "src/a.rs"},
        {"/repo/a.rs", "/", "repo/a.rs"},
        {"/repo/\xff.rs", "/repo", "\xEF\xBF\xBD.rs"},
    };
    for (const Case& c : cases) EXPECT_EQ(relative_display(c.path, c.base), c.expected) << c.path << " in " << c.base;
}

TEST(MatchLinePreview, CutsAtLineBreaksAndAThousandCharacters) {
    const std::string thousand(1000, 'x');
    const std::string wide(1000, 'y');
    std::string accented;
    // 1001 characters of two bytes each. The limit counts characters, so the expected cut is at
    // byte 2000, after the thousandth.
    for (int i = 0; i < 1001; ++i) accented += "\xC3\xA9";
    struct Case {
        std::string line;
        std::string expected;
    };
    // Whichever of \r and \n comes first ends the preview. The ellipsis marks only a cut for
    // length: exactly 1000 characters get none, and neither does a long text that follows a line
    // break.
    const Case cases[] = {
        {thousand, thousand},
        {thousand + "z", thousand + "\xE2\x80\xA6"},
        {accented, accented.substr(0, 2000) + "\xE2\x80\xA6"},
        {"abc\r\ndef", "abc"},
        {"abc\ndef\r", "abc"},
        {"a\rb\nc", "a"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {thousand + "\r" + wide, thousand},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(match_line_preview(c.line), c.expected) << c.line.substr(0, 20);
}

TEST(ResolvedPathList, SkipsBlankArgumentsAndResolvesTheRest) {
    // Arguments of nothing but blanks are dropped, absolute paths stay as they are, and ".." is
    // joined to the base without being resolved.
    const auto list = resolved_path_list({"src", "  ", "", "/abs/x", "\t\n", "../up"}, "/work/base");
    EXPECT_EQ(list, (std::vector<std::string>{"/work/base/src", "/abs/x", "/work/base/../up"}));
}

TEST(HoverTextItems, TakesStringsAndStringValues) {
    const auto items = nlohmann::json::parse(R"([
        "plain",
        {"kind": "markdown", "value": "**doc**"},
        {"value": 3},
        {"language": "rust"},
        42,
        null,
        ["nested"],
        ""
    ])");
    // A "value" that is not a string, an object without one, numbers, null and nested arrays are
    // dropped without an error. An empty string is kept.
    EXPECT_EQ(hover_text_items(items.get<std::vector<nlohmann::json>>()),
              (std::vector<std::string>{"plain", "**doc**", ""}));
}

TEST(NextCommentNode, WalksTheTreeInSourceOrder) {
    struct Case {
        std::string command;
        std::vector<std::string> comments;
    };
    // A # inside quotes or in the middle of a word starts no comment, and one nested in braces is
    // still found.
    const Case cases[] = {
        {"ls # one\n# two\necho '#not' && { true; # three\n}", {"# one", "# two", "# three"}},
        {"echo a#b \"#c\"", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        auto tree = shell::bash_syntax::parse_bash(c.command);
        ASSERT_TRUE(tree) << c.command;
        // The cursor carries the position from one call to the next, so the loop must pass the
        // same one. It is made after the ASSERT, whose early return would otherwise leak it.
        TSTreeCursor cursor = ts_tree_cursor_new(tree->root());
        std::vector<std::string> seen;
        while (auto node = next_comment_node(cursor)) seen.emplace_back(tree->text(*node));
        ts_tree_cursor_delete(&cursor);
        EXPECT_EQ(seen, c.comments) << c.command;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::tools
