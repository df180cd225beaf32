// A turn of the mounted coding tree: the settings files' rules decide the model's shell calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/scripted.hpp"
#include "harness/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace fs = std::filesystem;
using harness::testing::ScriptedProvider;
using quorvel::testing::ScratchDir;

constexpr const char* kDeniedByRule = "Refused: `bash` is denied by a `[permissions] deny` rule";

class PermissionRulesTurn : public ::testing::Test {
protected:
    ScratchDir scratch;
    TreeInputs in;

    void SetUp() override {
        in.working_dir = scratch / "repo";
        quorvel::testing::init_git_repo(in.working_dir);
        in.home = scratch / "home";
        in.catalogue = builtin_catalogue();
        in.host_layer = builtin_host_layer();
        // Unattended with the shortest question time-out: a call the gates ask about is refused
        // soon instead of waiting for a person.
        in.attended = false;
        in.patches.question_timeout_secs = 1;
    }

    void rules(const std::string& permissions) {
        quorvel::testing::write_text(in.home / "settings.json", R"({"permissions": )" + permissions + "}");
    }

    // One turn in which the model runs `command` through the shell tool, then answers; the tool
    // message the model got back.
    kernel::Message run_shell_call(const std::string& command) {
        auto provider = std::make_shared<ScriptedProvider>(std::vector<harness::testing::Script>{
            harness::testing::tool_reply("call-1", "bash", nlohmann::json{{"command", command}}.dump()),
            harness::testing::text_reply("done")});
        provider->window = 128000;
        in.provider = provider;
        auto app = resolve_tree(in);
        EXPECT_TRUE(app) << (app ? "" : app.error().message());
        if (!app) return {};
        EXPECT_EQ(find_entry(*app, "permissions")->plugin, "kernel-middleware");

        async::Runtime rt{async::RuntimeOptions{2}};
        auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
        EXPECT_TRUE(mounted) << (mounted ? "" : mounted.error().message());
        const plexus::Context root = app->root_context();
        auto driver = plexus::service::lookup<harness::seams::AgentLoop>(*app->core, plexus::kRootRealm);
        auto agents = harness::service::lookup_agents(*app->core, plexus::kRootRealm);
        EXPECT_NE(driver, nullptr);
        EXPECT_NE(agents, nullptr);
        kernel::Message tool_message;
        if (mounted && driver && agents) {
            auto agent = rt.block_on(harness::agent::create(harness::agent::spec_from_session_defaults(root), agents, root));
            EXPECT_TRUE(agent) << (agent ? "" : agent.error().message());
            if (agent) {
                harness::agent::send(**agent, "run it");
                rt.block_on(driver->run_turn(*agent));
                const auto seen = provider->seen();
                EXPECT_EQ(seen.size(), 2U) << "the tool's outcome goes back to the model once";
                if (seen.size() >= 2)
                    for (const kernel::Message& m : seen[1].messages)
                        if (m.role == kernel::Role::Tool) tool_message = m;
            }
        }
        app->unmount_all();
        return tool_message;
    }
};

TEST_F(PermissionRulesTurn, ADenyRuleRefusesTheCallBeforeTheShellRuns) {
    rules(R"j({"deny": ["Bash(rm *)"]})j");
    fs::create_directories(in.working_dir / "build");
    const kernel::Message refused = run_shell_call("rm -rf build");
    EXPECT_EQ(refused.text, kDeniedByRule);
    EXPECT_TRUE(refused.is_error);
    EXPECT_TRUE(fs::exists(in.working_dir / "build")) << "the command never ran";
}

// Removing a folder outside the checkout is asked about; an allow rule answers for the person.
TEST_F(PermissionRulesTurn, AnAllowRuleLetsACallThatWouldBeAskedAboutRun) {
    const fs::path outside = scratch / "outside";
    fs::create_directories(outside);
    rules(R"j({"allow": ["Bash(echo *)"]})j");
    const kernel::Message asked = run_shell_call("rm -rf " + outside.string());
    EXPECT_EQ(asked.text, "Refused: `bash` was not approved");
    ASSERT_TRUE(fs::exists(outside));

    rules(R"j({"allow": ["Bash(rm *)"]})j");
    const kernel::Message ran = run_shell_call("rm -rf " + outside.string());
    EXPECT_FALSE(ran.is_error) << ran.text;
    EXPECT_FALSE(fs::exists(outside)) << ran.text;
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
