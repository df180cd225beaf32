// The "pwsh" wrapper: its own name and description, everything else from the inner shell tool.
#include "capabilities/tools/powershell_tool.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::tools {

PowerShellTool::PowerShellTool(std::string name, std::string description, kernel::ToolHandle inner)
    : name_(std::move(name)), description_(std::move(description)), inner_(std::move(inner)) {}

nlohmann::ordered_json PowerShellTool::input_schema() const { return inner_->input_schema(); }

bool PowerShellTool::keeps_full_output() const { return inner_->keeps_full_output(); }

boost::asio::awaitable<kernel::ToolResult> PowerShellTool::execute(std::string arguments,
                                                                    const kernel::ToolContext& context) {
    co_return co_await inner_->execute(std::move(arguments), context);
}

}  // namespace quorvel::capabilities::tools
