// The `list_sessions` tool: this project's sessions, most recently active first, for the model to
// name or to read further with recall.
#pragma once

#include <filesystem>
#include <string>

#include "kernel/tool.hpp"

namespace quorvel::capabilities::session {

class ListSessionsTool final : public kernel::AgentTool {
public:
    explicit ListSessionsTool(std::filesystem::path session_dir) : session_dir_(std::move(session_dir)) {}

    std::string name() const override { return "list_sessions"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext& context) override;

    kernel::ToolResult run(std::string_view arguments) const;

private:
    std::filesystem::path session_dir_;
};

}  // namespace quorvel::capabilities::session
