// The schema projection: a request-pipeline handler that keeps only the family tools the latest
// successful search loaded, within the budget, when projection is in force.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "coding/tool_search/tool_family.hpp"
#include "harness/plugins/agent_loop_events.hpp"

namespace quorvel::coding::tool_search {

inline constexpr std::string_view kLogTarget = "quorvel_coding::mcp_tool_search";

// The family names that the last readable, successful answer of the family's search tool in
// `messages` loaded; empty when there is none.
std::set<std::string> loaded_selection(ToolFamily family, const std::vector<kernel::Message>& messages);

struct ProjectionOutcome {
    bool deferred = false;
    std::uint64_t admitted_tools = 0;
    std::uint64_t admitted_bytes = 0;
    std::uint64_t retained_tools = 0;
    std::uint64_t retained_bytes = 0;
};

// Rewrites `request` for one family under `budget`, logging the decision and the result.
ProjectionOutcome project_request(ToolFamily family, ToolSearchMode mode, std::uint32_t context_window,
                                  harness::LlmRequest& request);

class SchemaProjection final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    SchemaProjection(plexus::Context ctx, ToolSearchMode mode, ToolFamily family)
        : ctx_(std::move(ctx)), mode_(mode), family_(family) {}

    plexus::Async<harness::LlmResult> call(harness::LlmRequest request,
                                           plexus::Next<harness::LlmRequestChain> next) override;

private:
    plexus::Context ctx_;
    ToolSearchMode mode_;
    ToolFamily family_;
};

}  // namespace quorvel::coding::tool_search
