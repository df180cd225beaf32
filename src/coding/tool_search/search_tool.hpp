// The family search tools `mcp_search` and `builtin_search`: ranked, paged matches of the family
// whose schemas fit the load budget are marked loaded for the next request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coding/tool_search/tool_family.hpp"
#include "kernel/tool.hpp"

namespace quorvel::coding::tool_search {

inline constexpr std::string_view kBadSearchArgs =
    "Expected query (at most 512 characters), optional limit (1..32), and offset.";
inline constexpr std::string_view kVerrowSearchDescription =
    "Find and load Verrow tools for repositories, issues, pull requests and REST API operations. Search by keywords or "
    "exact tool name; empty query lists available tools. Full schemas load for the NEXT request, replacing the "
    "previous selection. Search again if schemas are absent after compaction. Does not execute tools.";

struct SearchArgs {
    std::string query;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

// An object with only `query`, `limit` and `offset`, or an array in that order; queries of at
// most 512 characters.
Result<SearchArgs> parse_search_args(std::string_view text);

// One search over a catalog snapshot (in catalog order) with the given budget; the answer object
// as compact JSON.
std::string search_answer(ToolFamily family, const SearchArgs& args, const std::vector<kernel::ToolDef>& catalog,
                          std::uint32_t budget);

class SearchTool final : public kernel::AgentTool {
public:
    explicit SearchTool(ToolFamily family) : family_(family) {}

    std::string name() const override { return std::string(search_tool_name(family_)); }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_read_only() const override { return true; }
    bool keeps_full_output() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    ToolFamily family_;
};

}  // namespace quorvel::coding::tool_search
