// The MCP reconnect handle.
#include "coding/runtime/mcp_reconnect.hpp"

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// Checks the runtime's parts in order and shares ownership of the registry and status with the
// caller. A null status does not block the handle and is passed on as null.
Result<McpReconnectHandle, std::string> mcp_reconnect_handle(const RuntimeState& state) {
    if (!state.parts) return std::string(kMcpNotEnabled);
    const parts::RuntimeParts& parts = *state.parts;
    if (parts.mcp_status && !parts.mcp_status->get()) return std::string(kMcpDiscoveryRunning);
    if (!parts.mcp.registry) return std::string(kMcpNotEnabled);
    return McpReconnectHandle{parts.mcp.registry, parts.mcp_status};
}

}  // namespace quorvel::coding::runtime
