// The glob tool: files under a base directory whose relative path matches a glob, sorted, at
// most 100 shown, with the scan summary; a pattern without glob characters is an exact lookup.
#pragma once

#include <string>
#include <string_view>

#include "capabilities/tools/search_tool.hpp"

namespace quorvel::capabilities::tools {

inline constexpr std::size_t kGlobShownFiles = 100;

class GlobTool final : public SearchTool {
public:
    using SearchTool::SearchTool;

    std::string name() const override { return "glob"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;
};

// A pattern split into the directory it names and the glob below it: "/repo/src/**/*.rs" gives
// "/repo/src" and "**/*.rs"; a relative pattern keeps the `path` argument's base.
struct GlobBase {
    std::filesystem::path base;
    std::string glob;
};
GlobBase split_glob_pattern(std::string_view pattern, const std::string& path_argument,
                            const std::filesystem::path& working_dir);

}  // namespace quorvel::capabilities::tools
