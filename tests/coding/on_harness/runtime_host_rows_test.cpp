// The runtime's command host, its own tools and its configuration file reach a mounted coding tree
// through the host bindings: the commands, tools, prompt sections and descriptions are there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "config/config.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "harness/prompts.hpp"
#include "harness/toolbox.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"
#include "support/fake_command_host.hpp"

namespace quorvel::coding::on_harness::test {
namespace runtime_host_rows_test {
namespace {

using quorvel::testing::init_git_repo;
using quorvel::testing::ScratchDir;

class RuntimeOwnTool final : public kernel::AgentTool {
public:
    explicit RuntimeOwnTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "built by the runtime"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only() const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", "done", {}, false};
    }

private:
    std::string name_;
};

std::vector<std::string> command_names(const harness::CommandRegistry& registry) {
    std::vector<std::string> names;
    for (const auto& command : *registry.commands.read()) names.push_back(command->spec().name);
    return names;
}

TEST(RuntimeHostRows, TheRuntimesObjectsAreLiveInTheMountedTree) {
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / "repo";
    init_git_repo(in.working_dir);
    ASSERT_FALSE(HasFatalFailure());
    in.home = scratch / "home";
    in.catalogue = builtin_catalogue();
    in.host_layer = builtin_host_layer();
    in.config_file = std::make_shared<config::Config>();
    auto host = std::make_shared<quorvel::testing::FakeCommandHost>();
    in.parts.runtime_control = host;
    for (const char* name : {"code_review", "verrow_pr", "request_user_input", "subagent_codex", "read_file"})
        in.parts.tools.registry.insert(std::make_shared<RuntimeOwnTool>(name));
    in.parts.tools.host_tool_names = {"code_review", "verrow_pr", "request_user_input", "subagent_codex"};

    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    const HostPresence& has = (*bindings)->host.present;
    EXPECT_TRUE(has.capability_commands && has.host_tools && has.config_file);

    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    async::Runtime rt{async::RuntimeOptions{1}};
    auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
    ASSERT_TRUE(mounted) << mounted.error().message();
    for (const char* id : {"capability-commands", "host-tools", "config-file"})
        EXPECT_TRUE(app->mounted.contains(id)) << id;

    plexus::PlexusCore& core = *app->core;
    auto commands = plexus::service::lookup<plexus::seams::Commands>(core, plexus::kRootRealm);
    ASSERT_NE(commands, nullptr);
    const std::vector<std::string> names = command_names(*commands);
    for (const char* name : {"queue", "policy", "review"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

    auto toolbox = plexus::service::lookup<plexus::seams::Tools>(core, plexus::kRootRealm);
    ASSERT_NE(toolbox, nullptr);
    for (const char* name : {"code_review", "verrow_pr", "request_user_input", "subagent_codex"})
        EXPECT_NE(harness::seams::toolbox_find(*toolbox, name), nullptr) << name;

    auto prompts = plexus::service::lookup<plexus::seams::SystemPrompt>(core, plexus::kRootRealm);
    ASSERT_NE(prompts, nullptr);
    for (const char* key : {"host-tool-code-review", "host-tool-verrow", "host-tool-ask", "host-tool-external-subagents",
                            "background-completion-policy"})
        EXPECT_TRUE(harness::seams::prompt_fragment_text(*prompts, key)) << key;

    const std::vector<std::string> knobs = harness::operations::collect(app->root_context(), harness::DescriptionKind::Knob);
    const std::string expected_file = "configured from `" + (in.home / "config.toml").string() + "` — the Quorvel home's";
    EXPECT_TRUE(std::any_of(knobs.begin(), knobs.end(),
                            [&](const std::string& text) { return text.find(expected_file) != std::string::npos; }));

    // The command reaches the runtime's host.
    ASSERT_FALSE(names.empty());
    for (const auto& command : *commands->commands.read()) {
        if (command->spec().name != "queue") continue;
        auto queued = rt.block_on(command->run(nullptr, " look at the logs "));
        ASSERT_TRUE(queued) << queued.error().to_string();
    }
    EXPECT_EQ(host->queued, std::vector<std::string>{"look at the logs"});
    app->unmount_all();
}

TEST(RuntimeHostRows, WithoutTheRuntimesObjectsTheRowsStayOut) {
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / "repo";
    in.home = scratch / "home";
    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    const HostPresence& has = (*bindings)->host.present;
    EXPECT_FALSE(has.capability_commands || has.host_tools || has.config_file);
}

}  // namespace
}  // namespace runtime_host_rows_test
}  // namespace quorvel::coding::on_harness::test
