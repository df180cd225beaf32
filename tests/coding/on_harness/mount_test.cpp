// Mounting the coding tree of a plain checkout with the built-in catalogue: every row mounts
// except those waiting for a seam that only a row not built yet would fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/host_rows/permission_host_rows.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "harness/host_services.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

using quorvel::testing::init_git_repo;
using quorvel::testing::ScratchDir;

// Seams no built row of the tree fills yet.
constexpr std::array<std::string_view, 0> kSeamsOfRowsNotBuiltYet{};

TEST(MountedTree, PlainCheckoutStallsOnlyOnSeamsOfRowsNotBuiltYet) {
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / "repo";
    init_git_repo(in.working_dir);
    ASSERT_FALSE(HasFatalFailure());
    in.home = scratch / "home";
    in.catalogue = builtin_catalogue();
    in.host_layer = builtin_host_layer();
    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_TRUE(check_registered_entries(*app)) << "every enabled entry names a catalogue row";

    async::Runtime rt{async::RuntimeOptions{1}};
    auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
    ASSERT_TRUE(mounted) << "no row may fail its mount: " << mounted.error().message();
    for (const auto& stalled : plexus::plugin::stalled_entries(*app)) {
        for (const auto& seam : stalled.missing)
            EXPECT_NE(std::find(kSeamsOfRowsNotBuiltYet.begin(), kSeamsOfRowsNotBuiltYet.end(), seam),
                      kSeamsOfRowsNotBuiltYet.end())
                << "`" << stalled.id << "` waits for `" << seam << "`";
    }
    for (std::string_view id : {"product-dirs", "tools", "llm", "fs", "shell", "agent-loop", "persona-quorvel"})
        EXPECT_TRUE(app->mounted.contains(std::string(id))) << id;
    EXPECT_NE(plexus::service::lookup<plexus::seams::Tools>(*app->core, plexus::kRootRealm), nullptr);
    app->unmount_all();
}

// The runtime's permission state bound into a mounted tree: the host's switches and grants are the
// tree's seams, and the plan switch refuses a write through the tree's own tool chain.
TEST(MountedTree, PlanModeRowsBindTheRuntimesSwitchesAndGrants) {
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / "repo";
    init_git_repo(in.working_dir);
    ASSERT_FALSE(HasFatalFailure());
    in.home = scratch / "home";
    auto switches = std::make_shared<host_rows::ModeSwitches>();
    auto permissions = host_rows::PermissionBinding::standin();
    permissions->modes = switches;
    auto with_plan = [permissions](const HostBindings& given) {
        HostBindings bindings = given;
        bindings.host.present.plan_mode = true;
        bindings.host.permissions = permissions;
        return bindings;
    };
    in.catalogue = [with_plan](plexus::PluginRegistry& registry, const HostBindings& bindings,
                               std::shared_ptr<host_rows::ProviderTable> providers, bool with_models_host) {
        builtin_catalogue()(registry, with_plan(bindings), std::move(providers), with_models_host);
    };
    in.host_layer = [with_plan](const HostBindings& bindings, const std::string& model) {
        return builtin_host_layer()(with_plan(bindings), model);
    };
    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();

    async::Runtime rt{async::RuntimeOptions{1}};
    auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
    ASSERT_TRUE(mounted) << mounted.error().message();
    for (std::string_view id : {"plan-mode", "modes-host", "grants-host", "delegation-bounds", "tool-open-file-workspace"})
        EXPECT_TRUE(app->mounted.contains(std::string(id))) << id;
    const plexus::Context root = app->root_context();
    EXPECT_EQ(harness::service::lookup_modes(root), permissions->modes);
    EXPECT_EQ(harness::service::lookup_grants(root), permissions->grants);

    auto write = [&] {
        harness::ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", "write_file", R"({"file_path":"plan.md","content":"x"})"};
        payload.working_dir = in.working_dir;
        return rt.block_on(harness::exec::run_tool_call(in.working_dir, std::move(payload), root, {})).output;
    };
    switches->plan_on = true;
    EXPECT_EQ(write(), host_rows::plan_mode_blocked_text("write_file"));
    EXPECT_FALSE(std::filesystem::exists(in.working_dir / "plan.md"));
    app->unmount_all();
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
