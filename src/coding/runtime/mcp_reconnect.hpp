// Handing out the MCP registry and its discovery status for a reconnect that runs beside the
// runtime's task.
#pragma once

#include <memory>
#include <string>

#include "base/async/watch.hpp"
#include "base/result.hpp"
#include "coding/parts/runtime_parts.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::string_view kMcpDiscoveryRunning =
    "MCP tool discovery is still running; try reconnect after it finishes";
inline constexpr std::string_view kMcpNotEnabled = "MCP is not enabled";

struct McpReconnectHandle {
    std::shared_ptr<parts::McpRegistry> registry;
    // True once discovery has finished.
    std::shared_ptr<async::WatchSender<bool>> discovery_status;
};

// Refused while discovery still runs (even with a registry), then without a registry.
Result<McpReconnectHandle, std::string> mcp_reconnect_handle(const RuntimeState& state);

}  // namespace quorvel::coding::runtime
