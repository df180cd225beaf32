// The runtime's command host, its own tools and its configuration file reach a mounted coding tree
// through the host bindings: the commands, tools, prompt sections and descriptions are there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/front_end/front_end_link.hpp"
#include "coding/team/team_progress.hpp"
#include "config/config.hpp"
#include "harness/agent.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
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
    // Added after the parts were built, as the start adds the loop's wake-up tool.
    in.parts.tools.add_tool(std::make_shared<RuntimeOwnTool>("schedule_wakeup"));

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
    for (const char* name : {"code_review", "verrow_pr", "request_user_input", "subagent_codex", "schedule_wakeup"})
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

class CountingTeamSink final : public team::TeamProgressSink {
public:
    void progress(const std::string& run_id, const team::TeamProgressPayload&, std::uint64_t) override {
        std::lock_guard lock(mutex);
        runs.push_back(run_id);
    }
    std::mutex mutex;
    std::vector<std::string> runs;
};

// The front end's link and team panel, handed over with the harness options, are what the two rows
// of the mounted tree bind: the link holds the tree's context, a member's turn reaches the sink.
TEST(RuntimeHostRows, TheFrontEndsLinkAndTeamPanelReachTheMountedRows) {
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / "repo";
    init_git_repo(in.working_dir);
    ASSERT_FALSE(HasFatalFailure());
    in.home = scratch / "home";
    in.catalogue = builtin_catalogue();
    in.host_layer = builtin_host_layer();
    auto link = std::make_shared<const front_end::FrontEndLink>(front_end::new_front_end_link());
    auto sink = std::make_shared<CountingTeamSink>();
    in.options.front_end_link = link;
    in.options.team_progress = sink;

    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    EXPECT_TRUE((*bindings)->host.present.front_end_feed);
    EXPECT_TRUE((*bindings)->host.present.team_progress);

    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    async::Runtime rt{async::RuntimeOptions{1}};
    auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
    ASSERT_TRUE(mounted) << mounted.error().message();
    for (const char* id : {"front-end-feed", "team-progress"}) EXPECT_TRUE(app->mounted.contains(id)) << id;

    const plexus::Context root = app->root_context();
    std::optional<front_end::FeedBinding> bound = front_end::bound_feed(*link);
    ASSERT_TRUE(bound) << "the tree's feed row bound the front end's own link";
    EXPECT_EQ(bound->context.realm(), root.realm());

    auto agents = plexus::service::lookup<harness::seams::Agents>(root);
    ASSERT_NE(agents, nullptr);
    harness::AgentSpec spec;
    spec.session_id = "lead/alice";
    spec.parent_session_id = "lead";
    auto member = rt.block_on(harness::agent::create(std::move(spec), agents, root));
    ASSERT_TRUE(member) << member.error().message();
    namespace ev = kernel::session::ev;
    for (kernel::session::SessionEvent event :
         {kernel::session::SessionEvent{ev::TurnStart{4}}, kernel::session::SessionEvent{ev::UserMessage{4, "look", {}}}})
        harness::session::commit(*app->core, (*member)->context().realm(), *(*member)->session(), std::move(event));
    {
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(sink->runs, std::vector<std::string>(3, "delegated:lead/alice:4"));
    }
    app->unmount_all();
    EXPECT_FALSE(front_end::bound_feed(*link)) << "unmounting the tree lets the link go";
}

TEST(RuntimeHostRows, WithoutTheRuntimesObjectsTheRowsStayOut) {
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / "repo";
    in.home = scratch / "home";
    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    const HostPresence& has = (*bindings)->host.present;
    EXPECT_FALSE(has.capability_commands || has.host_tools || has.config_file || has.front_end_feed ||
                 has.team_progress);
}

}  // namespace
}  // namespace runtime_host_rows_test
}  // namespace quorvel::coding::on_harness::test
