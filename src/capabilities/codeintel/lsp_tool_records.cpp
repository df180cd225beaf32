// The `lsp` tool's operation names and default settings.
#include "capabilities/codeintel/lsp_tool_records.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::codeintel::lsp_tool {

// Gives `lsp` operations their text and JSON names by indexing a table with the enum value, and
// supplies value-initialised settings.
std::string_view operation_name(LspOperation operation) {
    // Must keep the order of LspOperation: DocumentSymbols is 4 and picks "document_symbols". A
    // value above 8 makes at() throw.
    static constexpr std::array<std::string_view, 9> kNames{
        "definition", "references", "hover", "diagnostics", "document_symbols", "inspect", "status", "probe", "reload"};
    return kNames.at(static_cast<std::size_t>(operation));
}

nlohmann::ordered_json operation_to_json(LspOperation operation) { return std::string(operation_name(operation)); }

config::LspConfig default_lsp_settings() { return config::LspConfig{}; }

}  // namespace quorvel::capabilities::codeintel::lsp_tool
