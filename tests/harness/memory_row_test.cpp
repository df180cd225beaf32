// The memory row in whole turns against the scripted model server: the first-turn injection, the
// /memory report before and after a change on disk, inject=false, the JSON listing and images.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/memory_row.hpp"
#include "policy/policy_support.hpp"

namespace quorvel::harness {
namespace memory_row_test {

using namespace testing;
using kernel::session::InjectionOrigin;

class MemoryRowTurns : public ::testing::Test {
protected:
    quorvel::testing::TempTree tree;
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    std::unique_ptr<WireTurn> harness;
    async::Runtime rt{async::RuntimeOptions{1}};

    void start(bool inject = true, LoopRow loop = {}) {
        tree.file("repo/.quorvel/memory.md", "- the build uses ninja\n");
        harness = std::make_unique<WireTurn>(chat_provider(server, env), std::vector<std::shared_ptr<kernel::AgentTool>>{},
                                             std::move(loop), "memory-row");
        const plexus::Context& root = harness->root();
        ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(
            root, std::make_shared<config::ProductDirs>(config::ProductDirs{tree / "home"})));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, std::make_shared<CommandRegistry>()));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, std::make_shared<plexus::OperationsRegistry>()));
        const std::string config = "project_root = \"" + (tree / "repo").string() + "\"\ninject = " +
                                   (inject ? "true" : "false") + "\n";
        auto mounted = harness->mount(memory_row::plugin(), config_of(config));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
    }

    CommandHandle command(std::string_view name) {
        auto resolved = commands::resolve(harness->root().core(), harness->root().realm(), harness->agent()->name(), name);
        EXPECT_TRUE(resolved);
        return resolved ? resolved->command : nullptr;
    }
    CommandResult run(std::string_view name, const std::string& input) {
        return rt.block_on(command(name)->run(harness->agent(), input));
    }
    std::vector<std::string> memory_injections() const {
        std::vector<std::string> out;
        for (const auto& e : harness->logged<kernel::session::ev::Injected>())
            if (e.origin.kind == InjectionOrigin::Kind::Memory) out.push_back(e.text);
        return out;
    }
};

TEST_F(MemoryRowTurns, TurnOneCarriesTheBlockAndTheReportFollowsTheDisk) {
    start();
    const std::string before = *run("memory", "");
    EXPECT_NE(before.find("No memory injection has been logged yet. Prepared first-turn payload (frozen at runtime "
                          "mount):\n\n=== MEMORY ==="),
              std::string::npos)
        << before;

    server.push(chat_text("noted"));
    server.push(chat_text("again"));
    harness->send("hello");
    const std::vector<std::string> injected = memory_injections();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_NE(injected[0].find("\n[Project: repo]\n- the build uses ninja\n"), std::string::npos) << injected[0];
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find("- the build uses ninja"), std::string::npos);

    const std::string logged = *run("memory", "");
    EXPECT_NE(logged.find("Present in projected context: true. Matches latest disk preview: true."), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Combined budget: 3488 characters"), std::string::npos);

    const std::string remembered = *run("remember", "--topic style two spaces after a period");
    EXPECT_TRUE(remembered.starts_with("remembered (project): two spaces after a period\nID: m-")) << remembered;
    const std::string after = *run("memory", "");
    EXPECT_NE(after.find("Matches latest disk preview: false."), std::string::npos) << after;
    EXPECT_NE(after.find("two spaces after a period"), std::string::npos);

    harness->send("and now?");
    EXPECT_EQ(memory_injections().size(), 1u) << "later turns never inject";

    const std::string forgot = *run("forget", "PERIOD");
    EXPECT_EQ(forgot, "forgot 1 entries.");
    auto refused = run("memory", "purge");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Usage: /memory [filters], or /memory update|pin|unpin|deprecate <ID>");
}

TEST_F(MemoryRowTurns, TheModelsRememberLandsInTheProjectTheBlockReads) {
    namespace sse = test_peers::chat_sse;
    LoopRow loop;
    loop.working_dir = (tree / "repo/sub").string();  // the agent works in a folder below the root
    start(/*inject=*/true, loop);
    server.push(sse::reply({sse::tool_fragment(0, "call-1", "memory",
                                               R"({"action":"remember","content":"tests run with ctest"})"),
                            sse::finish("tool_calls"), sse::done()}));
    server.push(chat_text("remembered"));
    harness->send("remember how tests run");
    const auto results = harness->logged<kernel::session::ev::ToolResultLogged>();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].content.starts_with("remembered (project): tests run with ctest")) << results[0].content;
    EXPECT_NE(tree.read("repo/.quorvel/memory.md").find("- tests run with ctest <!--"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tree / "repo/sub/.quorvel"));
    EXPECT_NE(run("memory", "")->find("tests run with ctest"), std::string::npos) << "the report sees it";
}

TEST_F(MemoryRowTurns, InjectFalsePreparesButNeverInjects) {
    start(/*inject=*/false);
    server.push(chat_text("ok"));
    harness->send("hello");
    EXPECT_TRUE(memory_injections().empty());
    EXPECT_EQ(server.requests()[0].body.find("=== MEMORY ==="), std::string::npos);
    const std::string report = *run("memory", "");
    EXPECT_NE(report.find("Memory injection is disabled for this runtime."), std::string::npos) << report;
}

TEST_F(MemoryRowTurns, JsonListingOfTheLocalScopeAndImagesRefused) {
    start();
    const auto listed = nlohmann::json::parse(*run("memory", "--json --local"));
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["scope"], "local");
    EXPECT_EQ(listed[0]["path"], (tree / "repo/.quorvel/local/memory.md").string());
    EXPECT_EQ(listed[0]["text"], "");
    EXPECT_TRUE(listed[0]["review"].get<std::string>().starts_with("# Memory injection status\n\n"));
    EXPECT_FALSE(listed[0].contains("entries"));

    const auto project = nlohmann::json::parse(*run("memory", "--json --project --topic none"));
    EXPECT_EQ(project[0]["text"], "");

    const auto all = nlohmann::json::parse(*run("memory", "--json"));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["scope"], "project");
    EXPECT_EQ(all[0]["entries"][0]["content"], "the build uses ninja");
    EXPECT_FALSE(all[1].contains("review"));

    auto image = rt.block_on(command("remember")->run_with_images(harness->agent(), "look at this",
                                                                  {kernel::ImageContent{"image/png", "AAAA"}}));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kNoImagesText);
}

}  // namespace memory_row_test
}  // namespace quorvel::harness
