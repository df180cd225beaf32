// The "pwsh" wrapper: its own name and description, everything else from the inner shell tool.
#include "capabilities/tools/powershell_tool.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::tools {

namespace powershell {

// Forwards a PowerShell call to the shell tool it wraps. The class hands its schema, overlap and
// execute calls to the free functions here, which get back to the wrapped tool through inner();
// the other calls go to it directly. The handle is dereferenced without a check, so the
// constructor must be given a non-null one.
nlohmann::ordered_json wrapper_input_schema(const PowerShellTool& tool) { return tool.inner()->input_schema(); }

bool wrapper_safe_to_overlap(const PowerShellTool& tool, std::string_view arguments) {
    return tool.inner()->is_parallel_safe(arguments);
}

boost::asio::awaitable<kernel::ToolResult> wrapper_execute(const PowerShellTool& tool, std::string arguments,
                                                           const kernel::ToolContext& context) {
    // The handle is copied into the coroutine frame, so the call does not depend on the wrapper's
    // member once suspended. `context` stays a reference and must outlive the awaited call.
    const kernel::ToolHandle inner = tool.inner();
    co_return co_await inner->execute(std::move(arguments), context);
}

}  // namespace powershell

PowerShellTool::PowerShellTool(std::string name, std::string description, kernel::ToolHandle inner)
    : name_(std::move(name)), description_(std::move(description)), inner_(std::move(inner)) {}

nlohmann::ordered_json PowerShellTool::input_schema() const { return powershell::wrapper_input_schema(*this); }

std::string PowerShellTool::permission_key(std::string_view arguments) const { return inner_->permission_key(arguments); }

std::optional<std::string> PowerShellTool::grant_scope(std::string_view arguments) const {
    return inner_->grant_scope(arguments);
}

std::optional<std::string> PowerShellTool::stop_after_result(const kernel::ToolResult& result) const {
    return inner_->stop_after_result(result);
}

}  // namespace quorvel::capabilities::tools
