// The [tools] section and its sub-tables: todo, verrow, output, mcp and search.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::config {

// Holds the tool settings as plain values: member initialisers supply the defaults, and
// ToolsConfig nests one struct per sub-table, so its defaulted comparison covers them all in
// depth. Enumerations are paired with word arrays for their text form.
enum class TodoEager : std::uint8_t { auto_, preferred, always };
inline constexpr std::array<std::string_view, 3> kTodoEagerWords{"auto", "preferred", "always"};
using EagerMode = TodoEager;

// Also the value set of the root key `offline_mode`.
enum class AutoOnOff : std::uint8_t { auto_, on, off };
inline constexpr std::array<std::string_view, 3> kAutoOnOffWords{"auto", "on", "off"};
using McpToolSearch = AutoOnOff;

struct TodoToolConfig {
    bool enabled = true;
    TodoEager eager = TodoEager::auto_;

    bool operator==(const TodoToolConfig&) const = default;
};

struct VerrowToolConfig {
    bool enabled = true;
    bool tool_search = true;

    bool operator==(const VerrowToolConfig&) const = default;
};

struct OutputToolConfig {
    // Unset stays distinct from an explicit 0.
    std::optional<std::uint64_t> threshold_bytes;

    bool operator==(const OutputToolConfig&) const = default;
};

struct McpToolConfig {
    // The default is `on`, whereas a value-initialised AutoOnOff would be `auto_`.
    McpToolSearch tool_search = McpToolSearch::on;

    bool operator==(const McpToolConfig&) const = default;
};

struct SearchToolConfig {
    bool respect_gitignore = true;
    bool include_hidden = false;
    bool follow_symlinks = false;
    std::uint64_t timeout_secs = 30;
    std::uint64_t max_entries = 100000;

    bool operator==(const SearchToolConfig&) const = default;
};

struct ToolsConfig {
    TodoToolConfig todo;
    VerrowToolConfig verrow;
    OutputToolConfig output;
    McpToolConfig mcp;
    SearchToolConfig search;

    bool operator==(const ToolsConfig&) const = default;
};

}  // namespace quorvel::config
