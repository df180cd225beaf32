// The "pwsh" wrapper keeps its own name and description, takes schema and answers from the inner
// shell tool, and never lets a call count as harmless.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/tools/powershell_tool.hpp"
#include "capabilities/tools/tool_support.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::tools {
namespace {

std::shared_ptr<BashTool> inner_tool() {
    return std::make_shared<BashTool>(shell::sensitive_path::SensitivePaths(config::ProductDirs{}), "pwsh",
                                      std::make_shared<shell::GitBashShell>(), nullptr);
}

TEST(PowerShellTool, OwnNameAndDescriptionInnerSchemaAndAnswers) {
    const std::shared_ptr<BashTool> inner = inner_tool();
    PowerShellTool tool("pwsh", "Runs PowerShell 7.4.", inner);
    EXPECT_EQ(tool.name(), "pwsh");
    EXPECT_EQ(tool.description(), "Runs PowerShell 7.4.");
    EXPECT_EQ(tool.input_schema().dump(), inner->input_schema().dump());
    EXPECT_EQ(tool.keeps_full_output(), inner->keeps_full_output());

    testing::ToolHarness harness;
    const std::string args = R"({"command":"echo wrapped"})";
    EXPECT_EQ(harness.call(tool, args), harness.call(*inner, args));
}

TEST(PowerShellTool, EveryCallChangesSomethingAndIsRememberedByItsWholeText) {
    PowerShellTool tool("pwsh", "d", inner_tool());
    for (const std::string args : {R"({"command":"Get-ChildItem"})", R"({"command":"ls"})", "not json"}) {
        SCOPED_TRACE(args);
        EXPECT_TRUE(tool.is_mutating(args));
        EXPECT_FALSE(tool.is_parallel_safe(args));
        EXPECT_EQ(tool.permission_key(args), args);
        EXPECT_EQ(tool.grant_scope(args), std::nullopt);
    }
    EXPECT_FALSE(tool.is_read_only());
}

}  // namespace
}  // namespace quorvel::capabilities::tools
