// Tool search: the schema projection of one request carrying 300 tools and 1,000 messages, and a
// search over the same catalogue.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coding/tool_search/schema_projection.hpp"
#include "coding/tool_search/search_tool.hpp"

namespace {

namespace ts = quorvel::coding::tool_search;
using quorvel::kernel::Message;
using quorvel::kernel::Role;
using quorvel::kernel::ToolDef;

// 200 MCP tools from 20 servers and 100 others, each with a schema of a few hundred bytes.
std::vector<ToolDef> bench_catalogue() {
    std::vector<ToolDef> tools;
    // The adjacent raw literals join into one JSON object, which is shared by the 300 tools that
    // stand for real work.
    const std::string schema =
        R"({"type":"object","properties":{"path":{"type":"string","description":"Where to act"},)"
        R"("limit":{"type":"integer","minimum":1},"query":{"type":"string","description":"What to look for"}},)"
        R"("required":["path"]})";
    // The remainder spreads the tools evenly, ten to a server: server7 gets tools 7, 27 and so on
    // up to 187.
    for (int i = 0; i < 200; ++i)
        tools.push_back({"mcp__server" + std::to_string(i % 20) + "__tool" + std::to_string(i),
                         "Does thing number " + std::to_string(i) + " on the remote service, with paging and filters.",
                         schema});
    for (int i = 0; i < 100; ++i) tools.push_back({"local_tool" + std::to_string(i), "A local capability.", schema});
    // The search tool is itself in the catalogue, because the history contains a call to it. This
    // brings the list to 301 definitions.
    tools.push_back({"mcp_search", "search", "{}"});
    return tools;
}

// 1,000 messages of ordinary turns, with a search call and its answer in the middle.
std::vector<Message> bench_history(const std::vector<ToolDef>& catalogue) {
    std::vector<Message> messages;
    // The loop makes 998 messages, and the search call and its answer bring the total to 1,000.
    for (int i = 0; i < 998; ++i) {
        Message m;
        m.role = i % 2 == 0 ? Role::User : Role::Assistant;
        m.text = "message " + std::to_string(i) + " " + std::string(200, 'x');
        messages.push_back(std::move(m));
        // Message 500 has an even index and so comes from the user. The call and its answer follow
        // it, and the assistant's message 501 comes next, which keeps the order of a real turn.
        if (i == 500) {
            Message call;
            call.role = Role::Assistant;
            call.tool_calls.push_back({"search-1", "mcp_search", R"({"query":"server3"})"});
            messages.push_back(std::move(call));
            Message answer;
            answer.role = Role::Tool;
            // This must equal the id of the call above, which is what ties the answer to it.
            answer.tool_call_id = "search-1";
            ts::SearchArgs args{"server3", 32, std::nullopt};
            // The answer comes from the search code itself, for the same query as the call, so the
            // history holds text in the form that code writes.
            answer.text = ts::search_answer(ts::ToolFamily::Mcp, args, catalogue, ts::kDefaultSchemaBudget);
            messages.push_back(std::move(answer));
        }
    }
    return messages;
}

void BM_ProjectionOver300ToolsAnd1000Messages(benchmark::State& state) {
    const std::vector<ToolDef> catalogue = bench_catalogue();
    quorvel::harness::LlmRequest request;
    request.request.messages = bench_history(catalogue);
    for (auto _ : state) {
        // The full catalogue is put back each time, so a projection does not start from what the
        // last one left in the request. This copy is included in the timing.
        request.request.tools = catalogue;
        const auto out = ts::project_request(ts::ToolFamily::Mcp, ts::ToolSearchMode::On, 128'000, request);
        benchmark::DoNotOptimize(out);
    }
    // Read after the loop, so it counts the tools left in the request by the last projection.
    state.counters["retained"] = static_cast<double>(request.request.tools.size());
}
BENCHMARK(BM_ProjectionOver300ToolsAnd1000Messages)->Unit(benchmark::kMicrosecond);

void BM_SearchOver300Tools(benchmark::State& state) {
    const std::vector<ToolDef> catalogue = bench_catalogue();
    // "remote" and "paging" occur in the descriptions of all 200 MCP tools, while "server7" occurs
    // in only ten names.
    const ts::SearchArgs args{"remote paging server7", 8, std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(ts::search_answer(ts::ToolFamily::Mcp, args, catalogue, 51'200));
}
BENCHMARK(BM_SearchOver300Tools)->Unit(benchmark::kMicrosecond);

}  // namespace
