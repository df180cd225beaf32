// The tool an approval gate shows the `approval` seam: the inner tool under the gate's label, always
// counted as changing something, remembered under the gate's own key or never.
#pragma once

#include <memory>
#include <string>

#include "kernel/tool.hpp"

namespace quorvel::harness {

class GatedTool final : public kernel::AgentTool {
public:
    // `grant_key` is used only when `rememberable` and non-empty; otherwise the key is never granted.
    GatedTool(std::string label, kernel::ToolHandle inner, std::string grant_key, bool rememberable);

    std::string name() const override { return label_; }
    std::string description() const override { return inner_->description(); }
    nlohmann::ordered_json input_schema() const override;
    bool is_mutating(std::string_view /*arguments*/) const override { return true; }
    bool is_read_only() const override { return inner_->is_read_only(); }
    bool keeps_full_output() const override { return inner_->keeps_full_output(); }
    bool is_parallel_safe(std::string_view arguments) const override { return inner_->is_parallel_safe(arguments); }
    std::string permission_key(std::string_view /*arguments*/) const override { return key_; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                       const kernel::ToolContext& context) override;

    const kernel::ToolHandle& inner() const { return inner_; }
    // The scope the gate judged, also when it may not be remembered (a front end may show it).
    const std::string& gate_key() const { return gate_key_; }
    bool rememberable() const { return key_ != kernel::kNeverGrant; }

private:
    std::string label_;
    kernel::ToolHandle inner_;
    std::string gate_key_;
    std::string key_;
};

std::shared_ptr<GatedTool> gated_tool(std::string label, kernel::ToolHandle inner, std::string grant_key,
                                      bool rememberable);

}  // namespace quorvel::harness
