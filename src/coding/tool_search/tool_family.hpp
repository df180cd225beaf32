// The tool families that can be held back from requests and loaded by search, their schema sizes
// and the byte budget that decides what loads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "kernel/request.hpp"
#include "plexus/context.hpp"

namespace quorvel::coding::tool_search {

// MCP: every `mcp__` tool; Verrow: the four platform tools.
enum class ToolFamily : std::uint8_t { Mcp = 0, Verrow = 1 };

enum class ToolSearchMode : std::uint8_t { Auto = 0, On = 1, Off = 2 };

inline constexpr std::uint64_t kUnmeasurable = UINT64_MAX;
// The budget when no model is behind the `llm` seam (what a 128,000-token window gives).
inline constexpr std::uint32_t kDefaultSchemaBudget = 51'200;

bool in_family(ToolFamily family, std::string_view name);
bool is_verrow_tool(std::string_view name);
// "mcp_search" or "builtin_search".
std::string_view search_tool_name(ToolFamily family);

// The length of the definition's compact JSON {name, description, parameters}; kUnmeasurable
// when its schema text is no JSON.
std::uint64_t schema_bytes(const kernel::ToolDef& def);

// 4 × ⌊max(window, 1024) / 10⌋ bytes; kDefaultSchemaBudget for a window of 0.
std::uint32_t schema_budget(std::uint32_t context_window);
// The context window of the model behind the `llm` seam seen from `ctx`; 0 when there is none.
std::uint32_t context_window_of(const plexus::Context& ctx);

// "Auto", "On", "Off".
std::string_view mode_name(ToolSearchMode mode);
// "auto", "on" or "off", as a string or as a single-key map.
Result<ToolSearchMode> parse_tool_search_mode(const nlohmann::json& value);

}  // namespace quorvel::coding::tool_search
