// The gated view of a tool handed to the approval seam.
#include "harness/gated_tool.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::harness {

GatedTool::GatedTool(std::string label, kernel::ToolHandle inner, std::string grant_key, bool rememberable)
    : label_(std::move(label)),
      inner_(std::move(inner)),
      gate_key_(std::move(grant_key)),
      key_(rememberable && !gate_key_.empty() ? gate_key_ : std::string(kernel::kNeverGrant)) {}

nlohmann::ordered_json GatedTool::input_schema() const { return inner_->input_schema(); }

boost::asio::awaitable<kernel::ToolResult> GatedTool::execute(std::string arguments,
                                                              const kernel::ToolContext& context) {
    // Only a reference to `context` is kept, so the caller must keep it alive until the call has
    // finished.
    co_return co_await inner_->execute(std::move(arguments), context);
}

std::shared_ptr<GatedTool> gated_tool(std::string label, kernel::ToolHandle inner, std::string grant_key,
                                      bool rememberable) {
    return std::make_shared<GatedTool>(std::move(label), std::move(inner), std::move(grant_key), rememberable);
}

}  // namespace quorvel::harness
