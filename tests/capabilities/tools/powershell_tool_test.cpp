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

TEST(PowerShellTool, EveryCallChangesSomethingTheRestIsTheInnerToolsAnswer) {
    const std::shared_ptr<BashTool> inner = inner_tool();
    PowerShellTool tool("pwsh", "d", inner);
    for (const std::string args : {R"({"command":"Get-ChildItem"})", R"({"command":"ls"})", R"({"command":"rm -rf build"})",
                                   R"({"command":"cat ~/.ssh/id_rsa"})", "not json"}) {
        SCOPED_TRACE(args);
        EXPECT_TRUE(tool.is_mutating(args));
        EXPECT_EQ(tool.is_parallel_safe(args), inner->is_parallel_safe(args));
        EXPECT_EQ(tool.permission_key(args), inner->permission_key(args));
        EXPECT_EQ(tool.grant_scope(args), inner->grant_scope(args));
    }
    EXPECT_TRUE(tool.is_parallel_safe(R"({"command":"ls"})"));  // a read-only command may overlap
    EXPECT_FALSE(tool.is_read_only());
    EXPECT_FALSE(tool.keeps_full_output());
    // A standing bash grant never covers PowerShell: the grant family is the tool's own name.
    EXPECT_EQ(tool.grant_scope(R"({"command":"ls"})"), "pwsh");
    const auto bash = std::make_shared<BashTool>(shell::sensitive_path::SensitivePaths(config::ProductDirs{}), "bash",
                                                 std::make_shared<shell::GitBashShell>(), nullptr);
    EXPECT_EQ(bash->grant_scope(R"({"command":"ls"})"), "bash");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
