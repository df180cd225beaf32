// The request_user_input tool: structured questions to the person, answered through the front end.
#pragma once

#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

class RequestUserInputTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "request_user_input"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;
};

}  // namespace quorvel::capabilities::tools
