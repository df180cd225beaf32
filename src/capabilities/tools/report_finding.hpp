// Review findings: the `Finding` record, the shared list reviewers report into, and the
// `report_finding` tool that validates one call and appends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/guarded.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

struct Finding {
    std::string title;
    std::string body;
    std::string priority;  // "P0" (most severe) to "P3"
    float confidence = 0;  // 0..=1
    std::string file_path;
    std::uint32_t line_start = 0;
    std::uint32_t line_end = 0;  // never below line_start
    std::string suggestion;      // empty when none was given
    std::string suggested_code;  // empty when none was given

    bool operator==(const Finding&) const = default;
};

// The review output's form: every field, in declaration order.
nlohmann::ordered_json to_json(const Finding& finding);

using FindingsList = std::shared_ptr<Guarded<std::vector<Finding>>>;

namespace report_finding {

FindingsList new_findings();
// A copy of everything reported so far, in report order.
std::vector<Finding> findings_snapshot(const FindingsList& list);
// Everything reported so far, in report order, leaving the list empty.
std::vector<Finding> take_findings(const FindingsList& list);

}  // namespace report_finding

class ReportFindingTool final : public kernel::AgentTool {
public:
    explicit ReportFindingTool(FindingsList list) : list_(std::move(list)) {}

    std::string name() const override { return "report_finding"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

    // The whole call, synchronously.
    kernel::ToolResult run(std::string_view arguments) const;

private:
    FindingsList list_;
};

}  // namespace quorvel::capabilities::tools
