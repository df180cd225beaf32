// Reading [tools] and its sub-tables.
#include "config/tools.hpp"

#include "section_test_support.hpp"

namespace quorvel::config {
namespace {

// Missing tables, empty tables, unknown keys such as x and depth, and even a date in place of the
// tools table all give the defaults without an error.
TEST(ToolsRead, DefaultsWhateverIsAbsent) {
    for (std::string_view text : {"", "[tools]\n", "[tools.search]\n", "tools = 1979-05-27",
                                  "[tools.shell]\nx = 1\n[tools.search]\ndepth = 3\n"}) {
        const ToolsConfig t = read_ok(text).tools;
        EXPECT_EQ(t, ToolsConfig{}) << text;
        // Comparing with ToolsConfig{} alone would still pass if a default were changed in the
        // struct. These checks pin the actual values.
        EXPECT_TRUE(t.todo.enabled);
        EXPECT_EQ(t.todo.eager, TodoEager::auto_);
        EXPECT_TRUE(t.verrow.enabled && t.verrow.tool_search);
        // The threshold is optional, and unset is its default. That differs from 0, which
        // AcceptedValues shows is kept as a real value.
        EXPECT_FALSE(t.output.threshold_bytes);
        EXPECT_EQ(t.mcp.tool_search, McpToolSearch::on);
        EXPECT_EQ(t.search, (SearchToolConfig{true, false, false, 30, 100000}));
    }
}

TEST(ToolsRead, AcceptedValues) {
    ToolsConfig only_timeout = read_ok("[tools.search]\ntimeout_secs = 5").tools;
    // Setting one key must leave its neighbours at their defaults, so the whole struct is compared
    // and not just the timeout.
    ToolsConfig expected;
    expected.search.timeout_secs = 5;
    EXPECT_EQ(only_timeout, expected);
    EXPECT_EQ(read_ok("[tools.search]\ntimeout_secs = 0").tools.search.timeout_secs, 0u);
    // This is 2^64 - 1, well above the largest signed 64-bit integer, 9223372036854775807. It must
    // arrive whole, so it cannot pass through a signed type on the way.
    EXPECT_EQ(read_ok("[tools.search]\nmax_entries = 18446744073709551615").tools.search.max_entries,
              18446744073709551615u);
    EXPECT_EQ(read_ok("[tools.output]\nthreshold_bytes = 0").tools.output.threshold_bytes, 0u);
    EXPECT_EQ(read_ok("[tools.output]\nthreshold_bytes = 1000").tools.output.threshold_bytes, 1000u);
    // A choice may be written as a plain string or as a table with the choice as its one key and
    // an empty value.
    EXPECT_EQ(read_ok("[tools.mcp]\ntool_search = { off = {} }").tools.mcp.tool_search, McpToolSearch::off);
    EXPECT_EQ(read_ok("[tools.mcp]\ntool_search = \"auto\"").tools.mcp.tool_search, McpToolSearch::auto_);
    EXPECT_EQ(read_ok("[tools.todo]\neager = \"always\"").tools.todo.eager, TodoEager::always);
    EXPECT_FALSE(read_ok("[tools.verrow]\ntool_search = false").tools.verrow.tool_search);
    // A struct may also be given as an array, whose items fill the fields by position. Here false
    // lands in respect_gitignore, so the order of the fields is part of what the reader accepts.
    EXPECT_FALSE(read_ok("tools = { search = [false] }").tools.search.respect_gitignore);
    // Two items fill the two fields, and the surplus 3 is ignored without an error.
    EXPECT_EQ(read_ok("tools = { todo = [false, \"always\", 3] }").tools.todo,
              (TodoToolConfig{false, TodoEager::always}));
}

// Each case gives the text, the exact message and the path of the key at fault. A negative integer
// is an invalid value, since only its range is wrong, while 1.5 is an invalid type. Choices are
// case-sensitive, so On and Always are refused. In the table form of a choice, exactly one key is
// required and its value must be empty.
TEST(ToolsRead, RefusedValues) {
    expect_refused({
        {"[tools.search]\ntimeout_secs = -1", "invalid value: integer `-1`, expected u64",
         {"tools", "search", "timeout_secs"}},
        {"[tools.search]\ntimeout_secs = 1.5", "invalid type: floating point `1.5`, expected u64",
         {"tools", "search", "timeout_secs"}},
        {"[tools.search]\nmax_entries = -1", "invalid value: integer `-1`, expected usize",
         {"tools", "search", "max_entries"}},
        {"[tools.output]\nthreshold_bytes = -1", "invalid value: integer `-1`, expected usize",
         {"tools", "output", "threshold_bytes"}},
        {"[tools.search]\ninclude_hidden = \"yes\"", "invalid type: string \"yes\", expected a boolean",
         {"tools", "search", "include_hidden"}},
        {"[tools.mcp]\ntool_search = \"On\"", "unknown variant `On`, expected one of `auto`, `on`, `off`",
         {"tools", "mcp", "tool_search"}},
        {"[tools.mcp]\ntool_search = true", "wanted string or table", {"tools", "mcp", "tool_search"}},
        {"[tools.mcp]\ntool_search = {}", "wanted exactly 1 element, found 0 elements", {"tools", "mcp", "tool_search"}},
        {"[tools.mcp]\ntool_search = { on = 1 }", "expected empty table or empty array",
         {"tools", "mcp", "tool_search"}},
        {"[tools.verrow]\ntool_search = \"off\"", "invalid type: string \"off\", expected a boolean",
         {"tools", "verrow", "tool_search"}},
        {"[tools.todo]\neager = \"Always\"", "unknown variant `Always`, expected one of `auto`, `preferred`, `always`",
         {"tools", "todo", "eager"}},
        {"[tools]\nsearch = 3", "invalid type: integer `3`, expected struct SearchToolConfig", {"tools", "search"}},
        {"tools = true", "invalid type: boolean `true`, expected struct ToolsConfig", {"tools"}},
    });
    // The lenient reading words the same fault differently: this text gives "wanted string or
    // table" in the strict cases above. Both wordings are pinned, so a change to one reader must
    // not leak into the other.
    expect_lenient_refused("[tools.mcp]\ntool_search = true", "invalid type: unit variant, expected string only");
    expect_lenient_refused("[tools.todo]\neager = [\"always\"]", "invalid type: unit variant, expected string only");
}

}  // namespace
}  // namespace quorvel::config
