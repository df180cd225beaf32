// The permission rules of the settings files reach the assembled tree as an enforcing middleware.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/host_rows/middleware_registry.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/permission_settings/load_permission_settings.hpp"
#include "kernel/message.hpp"
#include "kernel/tool.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;

std::string shell_arguments(const std::string& command) { return R"({"command":")" + command + R"("})"; }

class PermissionRulesWiring : public ::testing::Test {
protected:
    ScratchDir scratch;
    TreeInputs in;

    void SetUp() override {
        in.working_dir = scratch / "wd";
        in.home = scratch / "home";
        fs::create_directories(in.working_dir);
        in.host_layer = builtin_host_layer();
    }

    static kernel::MiddlewareDecision ask(const kernel::MiddlewareHandle& middleware, const std::string& command,
                                          const fs::path& cwd = {}) {
        async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
        const kernel::ToolCall call{"call-1", "bash", shell_arguments(command)};
        kernel::ToolContext context;
        context.working_dir = cwd;
        return runtime.block_on(middleware->before_call(call, nullptr, context));
    }
};

TEST_F(PermissionRulesWiring, SettingsRulesAreEnforcedAndUntrustedProjectAllowsHeldBack) {
    quorvel::testing::write_text(in.working_dir / ".claude/settings.json",
                                 R"j({"permissions": {"allow": ["Bash(ls *)"], "deny": ["Bash(rm *)"]}})j");
    quorvel::testing::write_text(in.home / "settings.json", R"j({"permissions": {"allow": ["Bash(make *)"]}})j");

    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    const auto& registry = *(*bindings)->host.middlewares;
    const kernel::MiddlewareHandle middleware = registry.find("permission-rules");
    ASSERT_NE(middleware, nullptr);
    EXPECT_TRUE(registry.row_names().empty()) << "served by the patched permissions row, not a row of its own";

    struct Case {
        const char* command;
        kernel::MiddlewareDecision want;
    };
    const Case cases[] = {
        {"rm -rf build", kernel::decision::Deny{"Refused: `bash` is denied by a `[permissions] deny` rule"}},
        {"make -j2", kernel::decision::Allow{}},
        {"ls -la", kernel::decision::Continue{}},  // the project's shared allow rule is not trusted
        {"make all && rm x", kernel::decision::Deny{"Refused: `bash` is denied by a `[permissions] deny` rule"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(middleware, c.command), c.want) << c.command;

    EXPECT_EQ((*bindings)->notices, std::vector<std::string>{permission_settings::held_back_allow_warning(
                                        in.working_dir / ".claude/settings.json")});
}

TEST_F(PermissionRulesWiring, ArgumentsTheToolWouldRepairAreJudgedToo) {
    quorvel::testing::write_text(in.home / "settings.json", R"j({"permissions": {"deny": ["Bash(rm *)"]}})j");
    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    const kernel::MiddlewareHandle middleware = (*bindings)->host.middlewares->find("permission-rules");
    ASSERT_NE(middleware, nullptr);
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
    for (const char* arguments : {
             R"({"command":"rm -rf /tmp/x",})",  // a trailing comma the repair removes
             R"(["rm -rf /tmp/x"])",             // the command by position, as the tool also takes it
         }) {
        const kernel::ToolCall call{"call-2", "bash", arguments};
        const auto decision = runtime.block_on(middleware->before_call(call, nullptr, kernel::ToolContext{}));
        EXPECT_TRUE(std::holds_alternative<kernel::decision::Deny>(decision)) << arguments;
    }
}

TEST_F(PermissionRulesWiring, NoRulesMeansNoMiddleware) {
    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    EXPECT_EQ((*bindings)->host.middlewares->find("permission-rules"), nullptr);
}

TEST_F(PermissionRulesWiring, HeldBackAllowWarningsReachTheStartNotices) {
    quorvel::testing::write_text(in.working_dir / ".claude/settings.json", R"j({"permissions": {"allow": ["Bash(ls *)"]}})j");
    runtime::RuntimeConfig config;
    config.settings.working_dir = in.working_dir;
    config.settings.product_dirs.user_data_dir = in.home;
    auto assembly = coding_assembly(HarnessOptions{});
    plexus::App app;
    std::vector<std::string> notices{"an earlier notice"};
    auto built = build_coding_app(*assembly, parts::RuntimeParts{}, config, runtime::StartOptions{}, app, &notices);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(notices, (std::vector<std::string>{"an earlier notice", permission_settings::held_back_allow_warning(
                                                                          in.working_dir / ".claude/settings.json")}));
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
