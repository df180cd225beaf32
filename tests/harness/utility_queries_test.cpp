// The harness's small queries: session log files and their header lines, switched-off tools, list
// items, walks by index and mark, and the first long tool result's digest.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "capabilities/support/temp_tree.hpp"
#include "harness/list_walks.hpp"
#include "harness/session_files.hpp"
#include "harness/tool_digest_query.hpp"
#include "harness/toolbox.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::harness {
namespace utility_queries_test {

namespace ks = kernel::session;

// Builds the header line the session tests write. The encoded line brings its own line feed: the
// tests append an event line straight after it, and pop its last character to get a file that ends
// without one.
std::string header_line(const std::string& id, std::optional<std::string> cwd) {
    ks::SessionHeader header;
    header.id = id;
    header.created_at = 5;
    header.cwd = std::move(cwd);
    return ks::encode_header_line(header);
}

// Grows one folder step by step: a missing folder and one without .jsonl files both give nothing
// instead of an error, and an empty b.jsonl is enough, so the name counts and not the content.
TEST(SessionFiles, FirstJsonlStemSkipsOtherEntries) {
    quorvel::testing::TempTree tree;
    EXPECT_EQ(session_files::first_jsonl_stem(tree / "missing"), std::nullopt);
    tree.file("logs/notes.txt", "x");
    tree.dir("logs/folder.d");
    EXPECT_EQ(session_files::first_jsonl_stem(tree / "logs"), std::nullopt);
    tree.file("logs/b.jsonl", "");
    EXPECT_EQ(session_files::first_jsonl_stem(tree / "logs"), std::optional<std::string>("b"));
    tree.file("logs/c.jsonl", "");
    const auto stem = session_files::first_jsonl_stem(tree / "logs");
    ASSERT_TRUE(stem);
    EXPECT_TRUE(*stem == "b" || *stem == "c") << "the first in listing order";
}

// The id s1 is in both folders and must give the primary's cwd, while s3 is found in the secondary
// alone. A header that can't be read gives nothing instead of failing the lookup.
TEST(SessionFiles, ReadHeaderPrefersThePrimaryFolderAndReadsOnlyTheFirstLine) {
    quorvel::testing::TempTree tree;
    tree.file("primary/s1.jsonl", header_line("s1", "/from/primary") + "{\"seq\":1,\"at\":2,\"event\":{}}\n");
    tree.file("secondary/s1.jsonl", header_line("s1", "/from/secondary"));
    // Without the line feed the header runs to the end of the file, which must end the line just
    // as well.
    std::string no_line_feed = header_line("s3", "/no/line/feed");
    no_line_feed.pop_back();
    tree.file("secondary/s3.jsonl", no_line_feed);
    // The byte 0xff can't occur in UTF-8, so this header has the right shape and still can't be
    // read as text.
    tree.file("secondary/bad-utf8.jsonl", "{\"header\":{\"version\":3,\"id\":\"\xff\",\"created_at\":1}}\n");
    tree.file("secondary/not-json.jsonl", "{\"header\":\n");
    tree.file("secondary/event-first.jsonl", "{\"seq\":1,\"at\":2,\"event\":{}}\n");
    tree.dir("secondary/dir.jsonl");

    struct Case {
        std::string id;
        std::optional<std::string> cwd;  // none: no header
    };
    const Case cases[] = {
        {"s1", "/from/primary"}, {"s3", "/no/line/feed"}, {"bad-utf8", std::nullopt}, {"not-json", std::nullopt},
        {"event-first", std::nullopt}, {"missing", std::nullopt}, {"dir", std::nullopt},
    };
    for (const Case& c : cases) {
        auto header = session_files::read_header(tree / "primary", tree / "secondary", c.id);
        ASSERT_EQ(header.has_value(), c.cwd.has_value()) << c.id;
        if (header) {
            EXPECT_EQ(header->cwd, c.cwd) << c.id;
        }
    }

    // The order makes the search pass an id without a file and one whose cwd differs before it
    // reaches s1, so neither may end it.
    const std::vector<std::string> ids{"missing", "s3", "s1"};
    auto found = session_files::find_matching(ids, tree / "primary", tree / "secondary", &ks::SessionHeader::cwd,
                                              "/from/primary");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "s1");
    EXPECT_FALSE(session_files::find_matching(ids, tree / "primary", tree / "secondary", &ks::SessionHeader::cwd,
                                              "/from/primary/"));
    EXPECT_FALSE(session_files::find_matching(ids, tree / "primary", tree / "secondary", &ks::SessionHeader::parent, ""))
        << "an absent field never matches";
}

// A tool that only has a name.
class NamedTool final : public kernel::AgentTool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return ""; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    std::string permission_key(std::string_view) const override { return ""; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }

private:
    std::string name_;
};

// The tools go in as web_fetch, bash, web_search, read_file, yet with both web tools and read_file
// off the first one found is read_file. That fits the order of names (bash, read_file, web_fetch,
// web_search), not of insertion.
TEST(ToolboxQueries, FirstSwitchedOffToolInToolboxOrder) {
    Toolbox box({}, {}, nullptr, nullptr);
    EXPECT_EQ(toolbox::first_disabled(box), std::nullopt);
    for (const char* name : {"web_fetch", "bash", "web_search", "read_file"})
        ASSERT_TRUE(seams::toolbox_insert(box, "test", std::make_shared<NamedTool>(name)));
    EXPECT_EQ(toolbox::first_disabled(box), std::nullopt);
    seams::switch_tools_off(box, "web_*");
    seams::switch_tools_off(box, "read_file");
    struct Case {
        std::string pattern;
        std::optional<std::string> name;
    };
    // The pattern searches among the switched-off tools: `bash` names a tool that exists but is
    // on, and `nothing*` fits no tool, so both give nothing.
    const Case cases[] = {{"*", "read_file"}, {"web_*", "web_fetch"}, {"*_search", "web_search"}, {"bash", std::nullopt},
                          {"nothing*", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(toolbox::first_disabled_matching(box, c.pattern), c.name) << c.pattern;
    EXPECT_EQ(toolbox::first_disabled(box), std::optional<std::string>("read_file"));
}

TEST(ListWalks, NextListItemTrimsSpacesThenQuotes) {
    // The first piece loses its quotes, the second its spaces and then its quotes, and the empty
    // one is passed over. The fifth loses both kinds of quote but keeps the space inside, and the
    // last is blank and gives no item.
    const std::vector<std::string_view> pieces{"'a'", "  \"b\"  ", "", " ' \" ", "\"'c d'\"", " \t"};
    std::size_t cursor = 0;
    std::vector<std::string> items;
    while (auto item = text::next_list_item(pieces, cursor)) items.push_back(*item);
    // " ' \" " trims to `' "`, whose quotes all go, leaving a space: not empty.
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b", " ", "c d"}));
    EXPECT_EQ(cursor, pieces.size());
    EXPECT_EQ(text::next_list_item(pieces, cursor), std::nullopt);
}

TEST(ListWalks, ByExcludedIndexAndUntilTheFirstMark) {
    const std::vector<std::string> list{"zero", "one", "two", "three", "four"};
    struct Case {
        std::vector<std::size_t> excluded;
        std::vector<std::string> walked;
    };
    // Index 7 lies past the five items and excludes nothing; excluding all five gives an empty
    // walk.
    const Case cases[] = {{{}, list}, {{1, 3}, {"zero", "two", "four"}}, {{0, 1, 2, 3, 4}, {}}, {{7}, list}};
    for (const Case& c : cases) {
        // The walk goes on from the cursor, so each case needs a fresh one; a cursor left at the
        // end would find nothing.
        std::size_t cursor = 0;
        std::vector<std::string> walked;
        while (auto item = items::next_not_excluded<std::string>(list, cursor, c.excluded)) walked.push_back(*item);
        EXPECT_EQ(walked, c.walked);
    }
    auto marked = [](const std::string& item) { return item == "two" || item == "four"; };
    EXPECT_EQ(items::take_until_marked<std::string>(list, marked), (std::vector<std::string>{"zero", "one"}));
    // Starting at index 3 leaves the mark on `two` behind, so `three` is taken and `four` ends the
    // walk; starting at 4 meets a mark at once.
    EXPECT_EQ(items::take_until_marked<std::string>(std::span<const std::string>(list).subspan(3), marked),
              (std::vector<std::string>{"three"}));
    EXPECT_TRUE(items::take_until_marked<std::string>(std::span<const std::string>(list).subspan(4), marked).empty());
}

// Gives a text of exactly `size` characters on two lines: 11 for `first line` and its line feed,
// then x's. `size` must be at least 11, since the subtraction is unsigned and would wrap to a huge
// count.
kernel::Message tool_message(std::string call_id, std::size_t size, bool is_error = false) {
    kernel::Message message;
    message.role = kernel::Role::Tool;
    message.tool_call_id = std::move(call_id);
    message.text = "first line\n" + std::string(size - 11, 'x');
    message.is_error = is_error;
    return message;
}

// The user message is long but no tool result, and c1 with 500 characters is not long enough; c2
// with 501 is the first that counts.
TEST(ToolDigestQuery, FirstLongToolResultWithItsFlagClear) {
    kernel::Message user;
    user.text = std::string(900, 'u');
    const std::vector<kernel::Message> list{user, tool_message("c1", 500), tool_message("c2", 501, true),
                                            tool_message("c3", 800)};
    const std::map<std::string, std::string> names{{"c2", "bash"}, {"c3", "read_file"}};
    auto digest = messages::first_tool_digest(list, names);
    ASSERT_TRUE(digest);
    // The index is the place in the whole list. The flag handed to the digest has the opposite
    // sense of is_error: c2 failed, so it is false here and the digest says FAILED.
    EXPECT_EQ(*digest, (messages::ToolDigest{2, kernel::message::tool_result_digest("bash", list[2].text, false)}));
    EXPECT_TRUE(digest->digest.starts_with("[bash FAILED: 2 lines, first: first line]")) << digest->digest;

    auto skip_two = [](std::size_t index, const kernel::Message&) { return index == 2; };
    digest = messages::first_tool_digest(list, names, skip_two);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->index, 3u);
    EXPECT_TRUE(digest->digest.starts_with("[read_file ok:")) << digest->digest;

    // A call id without a name still gets a digest, under the word `tool`.
    EXPECT_EQ(messages::first_tool_digest(list, {}, skip_two)->digest.substr(0, 8), "[tool ok");
    EXPECT_FALSE(messages::first_tool_digest(std::span<const kernel::Message>(list).first(2), names));
}

}  // namespace utility_queries_test
}  // namespace quorvel::harness

