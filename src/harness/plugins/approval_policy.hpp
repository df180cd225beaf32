// The fixed approval policy of an assembly with nobody to ask: allow and deny lists and a mode,
// answering the `approval` seam without a question.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/approval.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::approval {

std::string denied_by_configuration_text(std::string_view tool);
std::string deny_risky_text(std::string_view tool);
std::string read_only_text(std::string_view tool);

class ApprovalPolicy final : public plexus::Approver {
public:
    explicit ApprovalPolicy(plexus::ApprovalRow row) : row_(std::move(row)) {}

    // `deny` wins over `allow`; names compare whole and case-sensitively.
    plexus::Verdict decide(std::string_view tool_name, std::string_view arguments, const kernel::AgentTool* tool) const;
    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle tool) override;

private:
    plexus::ApprovalRow row_;
};

}  // namespace quorvel::harness::approval
