// Records of the `lsp` tool: its nine operations as the result names them, and the default
// language-server settings the LSP manager and the coding runtime start from.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/lsp.hpp"

namespace quorvel::capabilities::codeintel::lsp_tool {

enum class LspOperation : std::uint8_t {
    Definition,
    References,
    Hover,
    Diagnostics,
    DocumentSymbols,
    Inspect,
    Status,
    Probe,
    Reload,
};

// "definition", "references", "hover", "diagnostics", "document_symbols", "inspect", "status",
// "probe", "reload".
std::string_view operation_name(LspOperation operation);
// The JSON string of the operation's name, written under `operation` of the tool's result.
nlohmann::ordered_json operation_to_json(LspOperation operation);

// No IDE paths, no servers, a 150 ms diagnostics settle delay, every switch off or unset.
config::LspConfig default_lsp_settings();

}  // namespace quorvel::capabilities::codeintel::lsp_tool
