// The write_file tool: creates or overwrites a file with the given text, reporting the change
// in lines and warning when a sizeable file shrinks by more than half.
#pragma once

#include "capabilities/tools/world_tool.hpp"

namespace quorvel::capabilities::tools {

class WriteFileTool final : public FileWritingTool {
public:
    using FileWritingTool::FileWritingTool;

    std::string name() const override { return "write_file"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;
};

// The line count of the standard split (a final line feed starts no line).
std::size_t count_lines(std::string_view text);

}  // namespace quorvel::capabilities::tools
