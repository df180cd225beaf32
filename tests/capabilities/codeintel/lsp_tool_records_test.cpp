// The `lsp` tool's operation names by value, and the default settings record.
#include "capabilities/codeintel/lsp_tool_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::capabilities::codeintel::lsp_tool {
namespace lsp_tool_records_tests {

// Ties each number from 0 to 8 to its JSON name. Reordering the enumerators or inserting one among
// them shifts the pairs and fails here. The inner quotes are part of the expected text because
// dump writes a JSON string.
TEST(LspToolRecords, NineOperationsInValueOrder) {
    const char* expected[] = {"\"definition\"", "\"references\"", "\"hover\"", "\"diagnostics\"", "\"document_symbols\"",
                              "\"inspect\"", "\"status\"", "\"probe\"", "\"reload\""};
    for (std::uint8_t value = 0; value < 9; ++value)
        EXPECT_EQ(operation_to_json(static_cast<LspOperation>(value)).dump(), expected[value]) << int(value);
}

// Pins the values a caller gets before any configuration applies: the tool and auto-detection are
// off, no server is listed, and the settle delay is 150 ms.
TEST(LspToolRecords, DefaultSettings) {
    const config::LspConfig settings = default_lsp_settings();
    EXPECT_FALSE(settings.ide_discovery_dir);
    EXPECT_FALSE(settings.ide_connection_file);
    EXPECT_TRUE(settings.servers.empty());
    EXPECT_EQ(settings.diagnostics_settle_delay_ms, 150u);
    EXPECT_FALSE(settings.enabled);
    EXPECT_FALSE(settings.auto_detect);
    EXPECT_EQ(settings.trace, config::LspTraceLevel::off);
    EXPECT_FALSE(settings.features.any_set());
}

}  // namespace lsp_tool_records_tests
}  // namespace quorvel::capabilities::codeintel::lsp_tool
