// The web_search tool: a short list of web results for a query, from Exa or DuckDuckGo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capabilities/web/search_settings.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::web {

class WebSearchTool final : public kernel::AgentTool {
public:
    explicit WebSearchTool(WebSearchSettings settings, SearchClientSettings client = {});

    std::string name() const override;
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                       const kernel::ToolContext& context) override;

private:
    WebSearchSettings settings_;
    SearchClientSettings client_;
};

namespace web_search {

inline constexpr std::size_t kDefaultResults = 8;
inline constexpr std::size_t kMaxResults = 20;

struct Args {
    std::string query;
    std::optional<std::uint64_t> max_results;
};

// An object or an array of the two values; other keys are ignored.
Result<Args> read_args(std::string_view text);
// Absent: 8; 0: 1; at most 20.
std::size_t result_count(std::optional<std::uint64_t> max_results);

}  // namespace web_search

}  // namespace quorvel::capabilities::web
