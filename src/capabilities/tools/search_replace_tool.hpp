// The search_replace tool: replaces a text or a regular expression in every matching file under
// a directory in one call, once the whole tree was listed.
#pragma once

#include "capabilities/tools/world_tool.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::tools {

class SearchReplaceTool final : public FileWritingTool {
public:
    SearchReplaceTool(config::ProductDirs dirs, world::WorldPtr world)
        : FileWritingTool(std::move(world)), dirs_(std::move(dirs)) {}

    std::string name() const override { return "search_replace"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    // The directory (resolved against the world's root) and the glob: a standing grant covers
    // replacements there only.
    std::string permission_key(std::string_view arguments) const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    config::ProductDirs dirs_;
};

}  // namespace quorvel::capabilities::tools
