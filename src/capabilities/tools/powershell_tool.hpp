// The "pwsh" tool as the model sees it: a shell command tool over PowerShell with a name and a
// description of its own, always treated as changing something.
#pragma once

#include <memory>
#include <string>

#include "capabilities/tools/bash_tool.hpp"

namespace quorvel::capabilities::tools {

class PowerShellTool final : public kernel::AgentTool {
public:
    PowerShellTool(std::string name, std::string description, kernel::ToolHandle inner);

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    nlohmann::ordered_json input_schema() const override;
    bool keeps_full_output() const override;
    // PowerShell text is not analysed, so every call may change something and none runs beside another.
    bool is_mutating(std::string_view) const override { return true; }
    bool is_read_only() const override { return false; }
    bool is_parallel_safe(std::string_view) const override { return false; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    std::string name_;
    std::string description_;
    kernel::ToolHandle inner_;
};

// The adapter the shell tool rows wrap each PowerShell tool in (`pwsh`, `pwsh_start`).
using DescribedTool = PowerShellTool;

}  // namespace quorvel::capabilities::tools
