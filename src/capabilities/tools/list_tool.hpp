// The list_directory tool: an indented tree a few levels deep, directories marked with "/",
// build, cache and version-control directories named but not opened, at most 200 lines.
#pragma once

#include <string>

#include "capabilities/tools/world_tool.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::tools {

inline constexpr std::uint64_t kListDefaultDepth = 2;
inline constexpr std::uint64_t kListMaxDepth = 5;
inline constexpr std::size_t kListLineCap = 200;

class ListDirectoryTool final : public WorldTool {
public:
    ListDirectoryTool(config::ProductDirs dirs, world::WorldPtr world)
        : WorldTool(std::move(world)), dirs_(std::move(dirs)) {}

    std::string name() const override { return "list_directory"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_read_only() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    config::ProductDirs dirs_;
};

}  // namespace quorvel::capabilities::tools
