// The write_file tool: creates or overwrites a file with the given text, reporting the change
// in lines and warning when a sizeable file shrinks by more than half.
#pragma once

#include "capabilities/world/world.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

class WriteFileTool final : public kernel::AgentTool {
public:
    explicit WriteFileTool(world::WorldPtr world);

    std::string name() const override { return "write_file"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_mutating(std::string_view) const override { return true; }
    std::string permission_key(std::string_view) const override { return ""; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

    const world::WorldPtr& world() const { return world_; }

private:
    world::WorldPtr world_;
};

// The line count of the standard split (a final line feed starts no line).
std::size_t count_lines(std::string_view text);

}  // namespace quorvel::capabilities::tools
