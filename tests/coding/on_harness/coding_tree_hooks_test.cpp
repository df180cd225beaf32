// The runtime's hooks engine bound into a mounted coding tree: the host layer swaps the hooks row
// in, the catalogue hands it that engine, and its PreToolUse hook sees a write before the gates
// that would let it through.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/hooks/hooks_engine.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "harness/tool_exec.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

// Puts one PreToolUse hook in front of `write_file` and sends tool calls straight to the mounted
// tree, with no model and no agent turn. A small function adds the engine to a copy of the host
// bindings, and both the built-in host layer and the built-in catalogue are wrapped with it. The
// two must see the same bindings, since one shapes the rows and the other registers the plugins
// those rows name.
TEST(CodingTreeHooks, TheBoundEnginesHookRefusesAWriteTheGatesWouldAllow) {
    quorvel::testing::ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / "repo";
    quorvel::testing::init_git_repo(in.working_dir);
    // A fatal assertion inside a helper returns from that helper alone, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    in.home = scratch / "home";
    // The command prints its reason and exits with status 2. The refused call is expected to carry
    // that text as its output, without the line break that `echo` adds.
    const cc_hooks::HookEntry refuse_writes{cc_hooks::HookEvent::PreToolUse, "write_file",
                                            "echo 'writes wait for review'; exit 2", std::chrono::seconds(10),
                                            std::nullopt};
    auto engine = cc_hooks::engine_from_records({"s1", in.working_dir, {refuse_writes}, nullptr});
    auto with_hooks = [engine](const HostBindings& given) {
        // The given bindings are const, so the engine and its presence flag are set on a copy.
        HostBindings bindings = given;
        bindings.host.present.hooks_engine = true;
        bindings.host.hooks_engine = engine;
        return bindings;
    };
    in.catalogue = [with_hooks](plexus::PluginRegistry& registry, const HostBindings& bindings,
                                std::shared_ptr<host_rows::ProviderTable> providers, bool with_models_host) {
        builtin_catalogue()(registry, with_hooks(bindings), std::move(providers), with_models_host);
    };
    in.host_layer = [with_hooks](const HostBindings& bindings, const std::string& model) {
        return builtin_host_layer()(with_hooks(bindings), model);
    };
    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();

    async::Runtime rt{async::RuntimeOptions{1}};
    auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
    ASSERT_TRUE(mounted) << mounted.error().message();
    // Checked before the calls, so a missing hooks row is reported as such and not as a write that
    // went through.
    ASSERT_TRUE(app->mounted.contains("cc-hooks"));
    const plexus::Context root = app->root_context();
    auto call = [&](const std::string& tool, const std::string& arguments) {
        harness::ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", tool, arguments};
        payload.working_dir = in.working_dir;
        return rt.block_on(harness::exec::run_tool_call(in.working_dir, std::move(payload), root, {}));
    };
    const kernel::ToolResult refused = call("write_file", R"({"file_path":"notes.md","content":"x"})");
    EXPECT_EQ(refused.output, "writes wait for review");
    EXPECT_TRUE(refused.is_error);
    // Shows that the refusal came before the write and did not merely replace its result.
    EXPECT_FALSE(std::filesystem::exists(in.working_dir / "notes.md"));
    // The matcher leaves other tools alone.
    EXPECT_FALSE(call("read_file", R"({"file_path":"missing.md"})").output.starts_with("writes wait"));
    // The rows are unmounted before `rt`, declared after `app`, is destroyed.
    app->unmount_all();
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
