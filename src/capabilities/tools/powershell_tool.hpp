// The "pwsh" tool as the model sees it: a shell command tool over PowerShell with a name and a
// description of its own, always treated as changing something.
#pragma once

#include <memory>
#include <string>

#include "capabilities/tools/bash_tool.hpp"

namespace quorvel::capabilities::tools {

class PowerShellTool;

namespace powershell {

nlohmann::ordered_json wrapper_input_schema(const PowerShellTool& tool);
bool wrapper_safe_to_overlap(const PowerShellTool& tool, std::string_view arguments);
boost::asio::awaitable<kernel::ToolResult> wrapper_execute(const PowerShellTool& tool, std::string arguments,
                                                           const kernel::ToolContext& context);

}  // namespace powershell

// Everything but the name, the description and the "changes something" answer comes from the
// inner tool, its permission key and grant hints included, so the shell's approval rules hold for
// PowerShell commands too.
class PowerShellTool final : public kernel::AgentTool {
public:
    PowerShellTool(std::string name, std::string description, kernel::ToolHandle inner);

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    nlohmann::ordered_json input_schema() const override;
    // PowerShell text is not analysed, so every call may change something.
    bool is_mutating(std::string_view) const override { return true; }
    bool is_read_only() const override { return false; }
    bool keeps_full_output() const override { return false; }
    bool is_parallel_safe(std::string_view arguments) const override {
        return powershell::wrapper_safe_to_overlap(*this, arguments);
    }
    std::string permission_key(std::string_view arguments) const override;
    std::optional<std::string> grant_scope(std::string_view arguments) const override;
    std::optional<std::string> stop_after_result(const kernel::ToolResult& result) const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override {
        return powershell::wrapper_execute(*this, std::move(arguments), context);
    }

    const kernel::ToolHandle& inner() const { return inner_; }

private:
    std::string name_;
    std::string description_;
    kernel::ToolHandle inner_;
};

// The adapter the shell tool rows wrap each PowerShell tool in (`pwsh`, `pwsh_start`).
using DescribedTool = PowerShellTool;

}  // namespace quorvel::capabilities::tools
