// The mounted coding tree carries the real gates: a turn whose model removes a folder outside the
// checkout gets the bash workspace gate's refusal (nobody attends to answer), the folder stays,
// and the model was offered `intent` in every tool schema.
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
#include "support/scratch_tree.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace fs = std::filesystem;

// Drives one scripted agent turn through a tree mounted with the built-in catalogue and host
// layer. The provider first asks for an `rm -rf` of a folder beside the checkout and then answers
// with text, so the turn takes two model requests. The tree is resolved, then mounted, and then
// the agent loop and the agents are looked up in its core. The provider records what it is sent:
// the offered tools are read from the first request and the refusal from the second.
TEST(CodingTreeGates, AnOutsideRemovalIsRefusedUnattendedAndSchemasOfferIntent) {
    quorvel::testing::ScratchTree s;  // beside the build, so no temporary folder excuses the outside one
    const fs::path outside = s.dir("outside/data");
    TreeInputs in;
    in.working_dir = s / "repo";
    quorvel::testing::init_git_repo(in.working_dir);
    in.home = s / "home";
    in.catalogue = builtin_catalogue();
    in.host_layer = builtin_host_layer();
    in.attended = false;
    // Keeps a question that nobody will answer from holding up the turn for more than a second.
    in.patches.question_timeout_secs = 1;
    auto provider = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{
        harness::testing::tool_reply("call-1", "bash",
                                     nlohmann::json{{"command", "rm -rf " + outside.string()}, {"intent", "tidy up"}}.dump()),
        harness::testing::text_reply("done")});
    provider->window = 128000;
    in.provider = provider;
    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();

    async::Runtime rt{async::RuntimeOptions{2}};
    auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
    ASSERT_TRUE(mounted) << mounted.error().message();
    const plexus::Context root = app->root_context();
    auto driver = plexus::service::lookup<harness::seams::AgentLoop>(*app->core, plexus::kRootRealm);
    auto agents = harness::service::lookup_agents(*app->core, plexus::kRootRealm);
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(agents, nullptr);
    auto agent = rt.block_on(harness::agent::create(harness::agent::spec_from_session_defaults(root), agents, root));
    ASSERT_TRUE(agent) << agent.error().message();
    harness::agent::send(**agent, "tidy up");
    rt.block_on(driver->run_turn(*agent));

    const auto seen = provider->seen();
    // One request brings the tool call and one follows its result; another count means the turn
    // stopped early or went round again.
    ASSERT_EQ(seen.size(), 2U);
    kernel::Message tool_message;
    // If no tool message was sent back, `tool_message` stays default-made and the checks below
    // fail.
    for (const kernel::Message& m : seen[1].messages)
        if (m.role == kernel::Role::Tool) tool_message = m;
    EXPECT_TRUE(tool_message.is_error);
    EXPECT_TRUE(tool_message.text.starts_with("Refused: a destructive command was not approved (")) << tool_message.text;
    EXPECT_TRUE(fs::exists(outside)) << "the command never ran";
    // An empty tool list would let the loop below pass without checking anything.
    ASSERT_FALSE(seen[0].tools.empty());
    for (const kernel::ToolDef& def : seen[0].tools)
        EXPECT_TRUE(nlohmann::json::parse(def.parameters)["properties"].contains("intent")) << def.name;
    // Unmounts while the runtime still exists: `rt` is declared after `app`, so it is destroyed
    // first when the test ends.
    app->unmount_all();
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
