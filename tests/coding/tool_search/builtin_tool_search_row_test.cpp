// The builtin-tool-search row: what it mounts, and whole turns over the wire in which the model
// server sees the Verrow tools only once a search has loaded them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coding/tool_search/builtin_tool_search_row.hpp"
#include "coding/tool_search/search_tool.hpp"
#include "harness/policy/policy_support.hpp"
#include "support/captured_log.hpp"

namespace quorvel::coding::tool_search {
namespace {

using Json = nlohmann::json;
using Names = std::vector<std::string>;
namespace sse = test_peers::chat_sse;

class SearchFixtureTool final : public kernel::AgentTool {
public:
    explicit SearchFixtureTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "works with " + name_; }
    nlohmann::ordered_json input_schema() const override {
        // The braces build {"type":"object","properties":{"id":{"type":"string"}}}; an initializer
        // list of key and value pairs becomes an object.
        return {{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}};
    }
    std::string permission_key(std::string_view) const override { return name_; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        kernel::ToolResult result;
        result.output = name_ + " ran";
        co_return result;
    }

private:
    std::string name_;
};

std::vector<kernel::ToolHandle> fixture_tools(std::initializer_list<const char*> names) {
    std::vector<kernel::ToolHandle> tools;
    for (const char* name : names) tools.push_back(std::make_shared<SearchFixtureTool>(name));
    return tools;
}

// Streams the call in two pieces: the id and name with empty arguments, then the arguments with
// neither. Only the shared index 0 joins them, so the turn must assemble the call before running
// it.
test_peers::ScriptedReply call_tool(const std::string& id, const std::string& name, const std::string& arguments) {
    return sse::reply({sse::tool_fragment(0, id, name, ""), sse::tool_fragment(0, std::nullopt, std::nullopt, arguments),
                       sse::finish("tool_calls"), sse::done()});
}

// Gives the function part of the tool as the model server received it, or null if the tool was not
// offered. Calling at() on that null throws and so fails the test.
Json sent_tool(const test_peers::RecordedRequest& request, const std::string& name) {
    for (const auto& tool : Json::parse(request.body).value("tools", Json::array()))
        if (tool.at("function").at("name") == name) return tool.at("function");
    return nullptr;
}

Names sent_tool_names(const test_peers::RecordedRequest& request) {
    Names out;
    // value() returns a copy of the array, which the loop keeps alive; the parsed body it came
    // from is already gone when the first tool is read.
    for (const auto& tool : Json::parse(request.body).value("tools", Json::array()))
        out.push_back(tool.at("function").at("name"));
    return out;
}

// The server and the environment are declared before the turn that uses them, so they outlive it
// when a test ends.
class BuiltinToolSearchRow : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    std::unique_ptr<harness::testing::WireTurn> turn;

    // Each call replaces the whole session, so a test can start a new one per table row without a
    // search tool left over from the previous row.
    void start(std::initializer_list<const char*> names) {
        turn = std::make_unique<harness::testing::WireTurn>(harness::testing::chat_provider(server, env),
                                                            fixture_tools(names), harness::LoopRow{}, "tool-search");
    }
    // Reads the names from the session's toolbox, not from a request, so a mount can be checked
    // without sending a turn.
    Names catalog() {
        auto toolbox = harness::service::lookup_tools(turn->root().core(), turn->root().realm());
        return harness::seams::enabled_tool_names(*toolbox);
    }
};

TEST_F(BuiltinToolSearchRow, MountsOnlyWhenEnabledAndVerrowToolsAreThere) {
    struct Case {
        std::string name;
        std::initializer_list<const char*> tools;
        std::string config;
        std::string error;  // empty: mounts
        // Kept apart from error because a mount may succeed and still add nothing: that is the
        // outcome when the row is switched off or no verrow_ tool exists.
        bool registers;
    };
    const std::vector<Case> cases{
        {"verrow tools", {"read_file", "verrow_pr"}, "", "", true},
        {"switched on", {"verrow_pr"}, "enabled = true", "", true},
        {"switched off", {"verrow_pr"}, "enabled = false", "", false},
        {"no verrow tool", {"read_file", "mcp__x__y"}, "", "", false},
        {"unknown key", {"verrow_pr"}, "enable = true", "bad builtin discovery config: unknown field `enable`, expected `enabled`",
         false},
        {"wrong type", {"verrow_pr"}, "enabled = \"yes\"", "bad builtin discovery config: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.tools);
        // An empty string stands for a row with no config at all, and the first case shows that
        // the search is then on by default.
        auto config = c.config.empty() ? plexus::RowConfig{} : harness::testing::config_of(c.config);
        auto mounted = turn->mount(builtin_tool_search_row(), config);
        if (c.error.empty()) {
            ASSERT_TRUE(mounted) << mounted.error().to_string();
        } else {
            ASSERT_FALSE(mounted);
            // Compares only the start of the message, so the wrong type case pins its prefix and
            // leaves the parser's own wording open.
            EXPECT_TRUE(mounted.error().to_string().starts_with(c.error)) << mounted.error().to_string();
        }
        const Names names = catalog();
        // Checked after a refused mount too: a bad config must not leave builtin_search in the
        // catalog.
        EXPECT_EQ(std::find(names.begin(), names.end(), "builtin_search") != names.end(), c.registers);
    }
}

TEST_F(BuiltinToolSearchRow, TheModelServerReceivesOnlyTheVerrowToolsTheLastSearchLoaded) {
    quorvel::testing::CapturedLog log("quorvel_coding::mcp_tool_search", "tool-search-wire-");
    start({"read_file", "verrow_api", "verrow_issue", "verrow_pr", "verrow_repo"});
    ASSERT_TRUE(turn->mount(builtin_tool_search_row()));
    // Four replies make four requests. The first search loads verrow_pr, the second reply calls
    // it, the third searches again for "issue", and the last ends the turn, so requests[1] and
    // requests[3] are the ones sent right after a search.
    server.push(call_tool("call_1", "builtin_search", R"({"query":"verrow_pr"})"));
    server.push(call_tool("call_2", "verrow_pr", R"({"id":"7"})"));
    server.push(call_tool("call_3", "builtin_search", R"({"query":"issue"})"));
    server.push(harness::testing::chat_text("done"));
    const harness::TurnOutcome out = turn->send("review pull request 7");
    EXPECT_EQ(out.reply, "done") << out.message.value_or("");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(sent_tool_names(requests[0]), (Names{"builtin_search", "read_file"}));
    // The description lists what can be found, so the model knows the hidden names before its
    // first search.
    EXPECT_EQ(sent_tool(requests[0], "builtin_search").at("description"),
              std::string(kVerrowSearchDescription) + " Available: verrow_api, verrow_issue, verrow_pr, verrow_repo.");
    EXPECT_EQ(sent_tool_names(requests[1]), (Names{"builtin_search", "read_file", "verrow_pr"}));
    // Calling a loaded tool is not a search, so its result leaves the selection as it was.
    EXPECT_EQ(sent_tool_names(requests[2]), (Names{"builtin_search", "read_file", "verrow_pr"}));
    // The later search replaces the selection.
    EXPECT_EQ(sent_tool_names(requests[3]), (Names{"builtin_search", "read_file", "verrow_issue"}));

    const auto decisions = log.lines_with("Builtin schema projection decision (JSON bytes, not tokens)");
    ASSERT_EQ(decisions.size(), 4u);
    // The budget is a tenth of the window times four: 128000 / 10 * 4 = 51200.
    EXPECT_NE(decisions[0].find("mode=\"On\" context_window=128000 schema_budget_bytes=51200"), std::string::npos)
        << decisions[0];
    // Four tools are admitted, the verrow_ ones; read_file is outside the family and is not
    // counted.
    EXPECT_NE(decisions[0].find("admitted_tools=4 search_available=true deferred=true catalog=\"builtin_search\""),
              std::string::npos)
        << decisions[0];
    const auto results = log.lines_with("Tool schema projection result");
    ASSERT_EQ(results.size(), 4u);
    // Before a search nothing is selected, so all four admitted tools are hidden; the next line of
    // the log shows one retained.
    EXPECT_NE(results[0].find("retained_tools=0 retained_schema_bytes=0 hidden_tools=4"), std::string::npos)
        << results[0];
    EXPECT_NE(results[1].find("retained_tools=1"), std::string::npos) << results[1];
}

}  // namespace
}  // namespace quorvel::coding::tool_search
