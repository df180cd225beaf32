// The read_file tool: numbered windows of a text file, several ranges at once, directory
// listings, images for models that see them, and hints for files that are not text.
#pragma once

#include <memory>

#include "capabilities/tools/world_tool.hpp"

namespace quorvel::capabilities::tools {

class ReadFileTool final : public WorldTool {
public:
    ReadFileTool(world::WorldPtr world, bool allow_images);

    std::string name() const override { return "read_file"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_mutating(std::string_view) const override { return false; }
    bool is_read_only() const override { return true; }
    bool keeps_full_output() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    bool allow_images_;
};

// The read_file tool over a new local world in its default state (no root, unfenced, working from
// the process's folder); `allow_images` picks the description that lets the model see images.
std::shared_ptr<ReadFileTool> local_read_file_tool(bool allow_images);

}  // namespace quorvel::capabilities::tools
