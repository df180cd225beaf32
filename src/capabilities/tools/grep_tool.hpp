// The grep tool: matching lines with their context under a directory or in one file, smart
// case, a literal fallback for patterns that are not expressions, capped and budgeted.
#pragma once

#include <string>

#include "capabilities/tools/search_tool.hpp"

namespace quorvel::capabilities::tools {

inline constexpr std::uint64_t kGrepDefaultMatchCap = 50;
inline constexpr std::uint64_t kGrepMaxMatchCap = 10'000;
inline constexpr std::uint64_t kGrepDefaultContext = 3;
inline constexpr std::uint64_t kGrepMaxContext = 10;
inline constexpr std::size_t kGrepShownLineCut = 1000;

class GrepTool final : public SearchTool {
public:
    using SearchTool::SearchTool;

    std::string name() const override { return "grep"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;
};

}  // namespace quorvel::capabilities::tools
