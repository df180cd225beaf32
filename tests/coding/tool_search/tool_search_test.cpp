// Tool search: scoring, paging and the load budget of a search, the selection read back from the
// conversation, and the projection of a request's family tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coding/tool_search/schema_projection.hpp"
#include "coding/tool_search/search_tool.hpp"

namespace quorvel::coding::tool_search {
namespace {

using Json = nlohmann::json;
using Names = std::vector<std::string>;

// A definition whose compact JSON is exactly `bytes` long.
kernel::ToolDef sized_def(const std::string& name, std::uint64_t bytes, const std::string& description = "d") {
    // Measures the definition first and then pads the description with x, which takes one byte
    // each in JSON. The requested size must be at least that of the unpadded definition, because
    // the unsigned difference would wrap below it.
    kernel::ToolDef def{name, description, "{}"};
    const std::uint64_t base = schema_bytes(def);
    def.description += std::string(bytes - base, 'x');
    return def;
}

kernel::ToolDef def(const std::string& name, const std::string& description = "") { return {name, description, "{}"}; }

// Takes the path of a real call, from argument text to answer text, and parses the answer for easy
// checks. Parsing into Json sorts the keys, so a test of key order has to call search_answer
// itself.
Json search(ToolFamily family, const std::string& args, const std::vector<kernel::ToolDef>& catalog,
            std::uint32_t budget = kDefaultSchemaBudget) {
    auto parsed = parse_search_args(args);
    EXPECT_TRUE(parsed) << args;
    return Json::parse(search_answer(family, *parsed, catalog, budget));
}

// Keeps the order of the answer, so comparing with a list checks the ranking as well as the
// membership.
Names names_of(const Json& answer) {
    Names out;
    for (const auto& m : answer.at("matches")) out.push_back(m.at("name"));
    return out;
}

TEST(ToolSearch, BudgetFollowsTheContextWindow) {
    // A window of 0 gets the same budget as one of 128,000 tokens.
    EXPECT_EQ(schema_budget(0), 51'200u);
    EXPECT_EQ(schema_budget(128'000), 51'200u);
    // 1 is raised to 1,024; a tenth rounded down is 102, and 102 * 4 = 408. Rounding comes before
    // the multiplication.
    EXPECT_EQ(schema_budget(1), 408u);  // at least a 1,024-token window
    // 200,005 / 10 gives 20,000 and then 80,000; multiplying first would give 80,002.
    EXPECT_EQ(schema_budget(200'005), 80'000u);
    EXPECT_EQ(schema_bytes(def("mcp__a__b", "z")), std::string(R"({"name":"mcp__a__b","description":"z","parameters":{}})").size());
    // Parameters that are not valid JSON have no size, and the marker value stands in for one.
    EXPECT_EQ(schema_bytes({"mcp__x", "", "{not json"}), kUnmeasurable);
}

TEST(ToolSearch, ScoresRankTheFamilyAndAnEmptyQueryBrowsesIt) {
    std::vector<kernel::ToolDef> catalog;
    // Ten tools go in from j down to a, so the alphabetical result below comes from the search and
    // not from the catalog's order.
    for (char c = 'j'; c >= 'a'; --c) catalog.push_back(def(std::string("mcp__srv__") + c));
    catalog.push_back(def("read_file", "reads a file"));
    catalog.push_back(def("verrow_pr", "pull requests"));
    // A query of blanks counts as empty. The page holds 8 of the 10 family tools and next_offset
    // points at the ninth; read_file and verrow_pr are outside the family and missing from the
    // total.
    const Json all = search(ToolFamily::Mcp, R"({"query":"  "})", catalog);
    EXPECT_EQ(names_of(all), (Names{"mcp__srv__a", "mcp__srv__b", "mcp__srv__c", "mcp__srv__d", "mcp__srv__e",
                                    "mcp__srv__f", "mcp__srv__g", "mcp__srv__h"}));
    EXPECT_EQ(all.at("total_matches"), 10);
    EXPECT_EQ(all.at("next_offset"), 8);

    const std::vector<kernel::ToolDef> ranked{
        def("mcp__git__commit", "Record changes to the repository"), def("mcp__git__log", "Show commit logs"),
        def("mcp__fs__read", "Read a file"), def("mcp__issues", "Track issues in a repository"),
        def("mcp__Git", "git itself")};
    const Json scored = search(ToolFamily::Mcp, R"({"query":"MCP__GIT commit"})", ranked);
    // Git: 100 for the whole name; commit: 10 + 10 by name; log: 10 + 1 by its description.
    EXPECT_EQ(names_of(scored), (Names{"mcp__Git", "mcp__git__commit", "mcp__git__log"}));
    // Without the prefix no word equals a whole name, so mcp__Git loses its 100 points and falls
    // to last: 20 for commit, 11 for log, and 10 for mcp__Git, whose matching description adds
    // nothing to a word already found in the name.
    const Json contained = search(ToolFamily::Mcp, R"({"query":"git commit"})", ranked);
    EXPECT_EQ(names_of(contained), (Names{"mcp__git__commit", "mcp__git__log", "mcp__Git"}));
    EXPECT_EQ(search(ToolFamily::Mcp, R"({"query":"mcp__git"})", ranked).at("total_matches"), 3);
    EXPECT_EQ(search(ToolFamily::Mcp, R"({"query":"nothing"})", ranked).at("total_matches"), 0);
}

TEST(ToolSearch, LimitsAndOffsetsPageTheMatches) {
    std::vector<kernel::ToolDef> catalog;
    // Forty tools with two-digit numbers, so that the order by name is also the order by number.
    for (int i = 10; i < 50; ++i) catalog.push_back(def("mcp__t" + std::to_string(i)));
    struct Case {
        std::string args;
        std::size_t page;
        Json next;
    };
    // The limit defaults to 8 and is held between 1 and 32. The array form reads as query, limit,
    // offset, so ["", 5, 38] leaves 2 of 40. Reaching the end gives a null next_offset, and the
    // largest 64-bit offset gives an empty page instead of wrapping round.
    const std::vector<Case> cases{
        {R"({"query":""})", 8, 8},
        {R"({"query":"","limit":0})", 1, 1},
        {R"({"query":"","limit":100})", 32, 32},
        {R"({"query":"","limit":32,"offset":32})", 8, nullptr},
        {R"(["", 5, 38])", 2, nullptr},
        {R"({"query":"","offset":40})", 0, nullptr},
        {R"({"query":"","offset":18446744073709551615})", 0, nullptr},
    };
    for (const Case& c : cases) {
        const Json answer = search(ToolFamily::Mcp, c.args, catalog);
        EXPECT_EQ(answer.at("matches").size(), c.page) << c.args;
        EXPECT_EQ(answer.at("next_offset"), c.next) << c.args;
        // These definitions are tiny, so even a page of 32 fits the default budget and everything
        // shown is loaded.
        EXPECT_EQ(answer.at("loaded_tools").size(), c.page) << c.args;
    }
}

TEST(ToolSearch, MatchesLoadWhileTheyFitTheBudget) {
    const std::vector<kernel::ToolDef> catalog{sized_def("mcp__a", 30'000), sized_def("mcp__b", 25'000),
                                               sized_def("mcp__c", 15'000), {"mcp__d", "bad", "{"}};
    const Json answer = search(ToolFamily::Mcp, R"({"query":""})", catalog, 51'200);
    // Matches are taken in order: mcp__a leaves 21,200 of 51,200, mcp__b at 25,000 is passed over,
    // and mcp__c at 15,000 still fits. One refusal does not end the loading. mcp__d has unreadable
    // parameters and is listed but not loaded.
    EXPECT_EQ(answer.at("loaded_tools"), Json({"mcp__a", "mcp__c"}));
    const Json& second = answer.at("matches")[1];
    EXPECT_EQ(second.at("loaded"), false);
    EXPECT_EQ(second.at("schema_bytes"), 25'000);
    EXPECT_EQ(second.at("reason"),
              "schema exceeds the remaining load budget; search more narrowly or use limit=1; "
              "tools.mcp.tool_search=off restores eager loading");
    EXPECT_FALSE(answer.at("matches")[0].contains("reason"));
    EXPECT_EQ(answer.at("matches")[3].at("loaded"), false);
    // The answer shortens a description to 240 characters, while schema_bytes still reports the
    // full size.
    EXPECT_EQ(answer.at("matches")[0].at("description").get<std::string>().size(), 240u);
    EXPECT_EQ(answer.at("schema_budget_bytes"), 51'200);
    // Checked on the raw text, since the order of keys is lost once the answer is parsed into
    // Json.
    const std::string text = search_answer(ToolFamily::Mcp, {"", std::nullopt, std::nullopt}, catalog, 51'200);
    EXPECT_LT(text.find("\"loaded_tools\""), text.find("\"matches\""));
    EXPECT_LT(text.find("\"next_offset\""), text.find("\"schema_budget_bytes\""));
    EXPECT_LT(text.find("\"schema_budget_bytes\""), text.find("\"instruction\""));
}

TEST(ToolSearch, VerrowNamesInTheQueryNarrowTheSearchToThem) {
    const std::vector<kernel::ToolDef> catalog{def("verrow_api", "REST"), def("verrow_issue", "issues"),
                                               def("verrow_pr", "pull requests"), def("verrow_repo", "repositories"),
                                               def("mcp__verrow_pr", "not the family")};
    // Full tool names are found inside a sentence, whatever their case and next to punctuation.
    // The other words are then ignored, and the result is in name order although the query names
    // verrow_pr first.
    const Json exact = search(ToolFamily::Verrow, R"({"query":"open verrow_pr, then VERROW_ISSUE please"})", catalog);
    EXPECT_EQ(names_of(exact), (Names{"verrow_issue", "verrow_pr"}));
    // No full name in the query, so the ordinary scoring applies and finds the word in a
    // description.
    const Json keyword = search(ToolFamily::Verrow, R"({"query":"repositories"})", catalog);
    EXPECT_EQ(names_of(keyword), Names{"verrow_repo"});
    // The family is decided by the start of the name: mcp__verrow_pr counts here, verrow_pr does
    // not.
    EXPECT_EQ(search(ToolFamily::Mcp, R"({"query":"verrow_pr"})", catalog).at("total_matches"), 1);
}

TEST(ToolSearch, ArgumentsAreReadStrictly) {
    std::string multibyte;
    // 512 two-byte letters make 1,024 bytes and are accepted, while 513 plain ones are refused
    // below: the limit counts characters, not bytes.
    for (int i = 0; i < 512; ++i) multibyte += "é";
    EXPECT_TRUE(parse_search_args(Json{{"query", multibyte}}.dump()));
    // A null limit is read as if it had been left out.
    EXPECT_TRUE(parse_search_args(R"({"query":"x","limit":null})"));
    // In order: a query too long, an unknown field, no query, a negative limit, a query of the
    // wrong type, an array with a fourth element, text that is not JSON, and a repeated key.
    for (const std::string bad : {Json{{"query", std::string(513, 'a')}}.dump(), std::string(R"({"query":"x","verbose":true})"),
                                  std::string(R"({"limit":3})"), std::string(R"({"query":"x","limit":-1})"),
                                  std::string(R"({"query":3})"), std::string(R"(["a",1,2,3])"), std::string("not json"),
                                  std::string(R"({"query":"a","query":"b"})")})
        EXPECT_FALSE(parse_search_args(bad)) << bad;
}

TEST(ToolSearch, ModeWords) {
    EXPECT_EQ(parse_tool_search_mode(Json("auto")).value(), ToolSearchMode::Auto);
    // A mode may also be written as a map with the word as its single key and null as its value;
    // the braces here build {"off":null}.
    EXPECT_EQ(parse_tool_search_mode(Json{{"off", nullptr}}).value(), ToolSearchMode::Off);
    EXPECT_EQ(parse_tool_search_mode(Json("sometimes")).error().message(),
              "unknown variant `sometimes`, expected one of `auto`, `on`, `off`");
    EXPECT_EQ(parse_tool_search_mode(Json(3)).error().message(), "invalid type: number, expected string or map");
    EXPECT_EQ(mode_name(ToolSearchMode::On), "On");
}

kernel::Message assistant_calls(std::vector<kernel::ToolCall> calls) {
    kernel::Message m;
    m.role = kernel::Role::Assistant;
    m.tool_calls = std::move(calls);
    return m;
}

// The id must match a call from assistant_calls for the message to count as that call's answer.
kernel::Message result(const std::string& id, const std::string& text, bool is_error = false) {
    kernel::Message m;
    m.role = kernel::Role::Tool;
    m.tool_call_id = id;
    m.text = text;
    m.is_error = is_error;
    return m;
}

TEST(SchemaSelection, TheLatestReadableSuccessfulAnswerDecides) {
    const std::vector<kernel::Message> history{
        assistant_calls({{"c1", "mcp_search", "{}"}, {"c2", "read_file", "{}"}}),
        result("c1", R"({"loaded_tools":["mcp__a","mcp__b","read_file"]})"),
        result("c2", R"({"loaded_tools":["mcp__z"]})"),  // not a search answer
        assistant_calls({{"c3", "mcp_search", "{}"}, {"c4", "mcp_search", "{}"}, {"c5", "mcp_search", "{}"}}),
        result("c3", R"({"loaded_tools":["mcp__c"]})"),
        result("c4", R"({"loaded_tools":["mcp__d"]})", /*is_error=*/true),
        result("c5", "Expected query"),
        result("c9", R"({"loaded_tools":["mcp__e"]})"),  // no such call
    };
    // Going back from the end, c9 answers no call, c5 is not JSON and c4 is an error, so c3
    // decides. It replaces the selection from c1 and is not merged with it.
    EXPECT_EQ(loaded_selection(ToolFamily::Mcp, history), (std::set<std::string>{"mcp__c"}));
    // Only the first three messages: c1 decides, read_file is dropped as it is outside the family,
    // and c2 is ignored because read_file is not the search tool.
    EXPECT_EQ(loaded_selection(ToolFamily::Mcp, {history.begin(), history.begin() + 3}),
              (std::set<std::string>{"mcp__a", "mcp__b"}));
    // Answers of mcp_search say nothing about the Verrow family, so its selection is empty.
    EXPECT_EQ(loaded_selection(ToolFamily::Verrow, history), std::set<std::string>{});
}

harness::LlmRequest request_with(std::vector<kernel::ToolDef> tools, std::vector<kernel::Message> messages = {}) {
    harness::LlmRequest request;
    request.request.tools = std::move(tools);
    request.request.messages = std::move(messages);
    return request;
}

Names tool_names(const harness::LlmRequest& request) {
    Names out;
    for (const auto& t : request.request.tools) out.push_back(t.name);
    return out;
}

TEST(SchemaProjectionRequest, FamilyToolsGoOutOnlyWhenSelectedAndWithinTheBudget) {
    // Built anew for each use, because project_request removes tools from the request it is given.
    const auto family = [] {
        return std::vector<kernel::ToolDef>{def("bash"), sized_def("mcp__a", 30'000), def("mcp_search"),
                                            sized_def("mcp__b", 25'000), sized_def("mcp__c", 15'000)};
    };
    // Without a search answer every family tool is removed and the search tool stays.
    auto bare = request_with(family());
    const ProjectionOutcome none = project_request(ToolFamily::Mcp, ToolSearchMode::On, 128'000, bare);
    EXPECT_TRUE(none.deferred);
    EXPECT_EQ(tool_names(bare), (Names{"bash", "mcp_search"}));
    // The admitted figures describe the family before anything is hidden: three tools, 30,000 +
    // 25,000 + 15,000 bytes. bash and mcp_search are not part of them.
    EXPECT_EQ(none.admitted_tools, 3u);
    EXPECT_EQ(none.admitted_bytes, 70'000u);

    const std::vector<kernel::Message> selected{assistant_calls({{"s", "mcp_search", "{}"}}),
                                                result("s", R"({"loaded_tools":["mcp__a","mcp__b","mcp__c"]})")};
    auto chosen = request_with(family(), selected);
    const ProjectionOutcome kept = project_request(ToolFamily::Mcp, ToolSearchMode::On, 128'000, chosen);
    // The budget is applied again here, whatever the answer claimed to have loaded: mcp__a and
    // mcp__c make 45,000, mcp__b would exceed 51,200. The tools that stay keep their places.
    EXPECT_EQ(tool_names(chosen), (Names{"bash", "mcp__a", "mcp_search", "mcp__c"}));
    EXPECT_EQ(kept.retained_tools, 2u);
    EXPECT_EQ(kept.retained_bytes, 45'000u);
    // A smaller window: what was selected no longer fits.
    auto smaller = request_with(family(), selected);
    // 20,000 / 10 * 4 gives a budget of 8,000, less than the smallest selected tool.
    project_request(ToolFamily::Mcp, ToolSearchMode::On, 20'000, smaller);
    EXPECT_EQ(tool_names(smaller), (Names{"bash", "mcp_search"}));

    struct Case {
        ToolSearchMode mode;
        std::vector<kernel::ToolDef> tools;
        bool deferred;
    };
    // A window of 0 means 51,200 bytes. In Auto, 30,000 + 21,200 just fits and everything is sent,
    // while one byte more defers the family. Off sends even 90,000 bytes, and On defers nothing
    // when no search tool is offered.
    const std::vector<Case> modes{
        {ToolSearchMode::Auto, {sized_def("mcp__a", 30'000), sized_def("mcp__b", 21'200), def("mcp_search")}, false},
        {ToolSearchMode::Auto, {sized_def("mcp__a", 30'000), sized_def("mcp__b", 21'201), def("mcp_search")}, true},
        {ToolSearchMode::Off, {sized_def("mcp__a", 90'000), def("mcp_search")}, false},
        {ToolSearchMode::On, {sized_def("mcp__a", 100)}, false},  // no search tool to load them with
    };
    for (const Case& c : modes) {
        auto request = request_with(c.tools);
        EXPECT_EQ(project_request(ToolFamily::Mcp, c.mode, 0, request).deferred, c.deferred);
        // These requests hold no search answer, so deferring leaves the search tool alone;
        // otherwise the list is unchanged, search tool included.
        EXPECT_EQ(request.request.tools.size(), c.deferred ? 1u : c.tools.size());
    }
}

TEST(SchemaProjectionRequest, TheVerrowSearchToolNamesTheAvailableToolsOnce) {
    auto request = request_with({def("verrow_pr"), def("builtin_search", "short"), def("read_file"), def("verrow_api")});
    project_request(ToolFamily::Verrow, ToolSearchMode::On, 0, request);
    EXPECT_EQ(tool_names(request), (Names{"builtin_search", "read_file"}));
    // The names follow the order of the request, verrow_pr before verrow_api, and the tool's own
    // short description is replaced.
    const std::string expected = std::string(kVerrowSearchDescription) + " Available: verrow_pr, verrow_api.";
    EXPECT_EQ(request.request.tools[0].description, expected);
    // The second pass runs on a request already rewritten. The list is neither appended again nor
    // extended by verrow_repo, so projecting twice is harmless to the description.
    request.request.tools.push_back(def("verrow_repo"));
    project_request(ToolFamily::Verrow, ToolSearchMode::On, 0, request);
    EXPECT_EQ(request.request.tools[0].description, expected);
}

}  // namespace
}  // namespace quorvel::coding::tool_search
