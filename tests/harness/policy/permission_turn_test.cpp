// Whole turns over the wire with the rule and plan-mode rows in front of the approval gate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/write_tool.hpp"
#include "config/product_dirs.hpp"
#include "harness/approval.hpp"
#include "harness/plugins/approval_gate.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "policy_support.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
namespace sse = test_peers::chat_sse;

// Refuses everything, so a call that runs was never asked about.
class RefusingApprover final : public plexus::Approver {
public:
    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle) override {
        // The name is recorded before the refusal, so an empty list at the end of the first turn
        // shows that approve was not entered for the denied command or for the allowed write.
        asked.push_back(call.name);
        co_return plexus::Verdict::refused("nobody approves in this test");
    }
    std::vector<std::string> asked;
};

test_peers::ScriptedReply tool_call_reply(const std::string& id, const std::string& name, const std::string& arguments) {
    // The call is streamed as two fragments with the same index 0: the first carries the id and
    // name with empty arguments, the second carries the arguments alone. The client has to join
    // them by index to get a complete call.
    return sse::reply({sse::tool_fragment(0, id, name, ""), sse::tool_fragment(0, std::nullopt, std::nullopt, arguments),
                       sse::finish("tool_calls"), sse::done()});
}

TEST(PermissionTurn, DeniedCommandsNeverRunAllowedCallsAreNotAskedAndPlanModeRefusesWrites) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("permission-turn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string notes = (dir / "notes.txt").string();
    const std::string plan = (dir / "plan.txt").string();
    // This is what the denied command would delete. It has to exist before the turn, or the later
    // check that it is still there would mean nothing.
    std::filesystem::create_directories(dir / "build");

    test_peers::ScriptedModelServer server;
    // The rm comes second in the command line, after an echo. The deny rule `Bash(rm *)` therefore
    // has to match a part of a compound command, not just its beginning.
    server.push(tool_call_reply("call_1", "bash", R"({"command":"echo cleaning; rm -rf build"})"));
    server.push(tool_call_reply("call_2", "write_file", nlohmann::json{{"file_path", notes}, {"content", "hi"}}.dump()));
    // Replies are served in push order. The first turn uses three, a denied call, a write and this
    // closing text; the second turn uses the remaining two.
    server.push(chat_text("done"));
    server.push(tool_call_reply("call_3", "write_file", nlohmann::json{{"file_path", plan}, {"content", "x"}}.dump()));
    server.push(chat_text("here is the plan"));

    EnvSnapshot env = EnvSnapshot::from_map({});
    const config::ProductDirs dirs{dir / "data", ".quorvel", ".quorvel"};
    auto shell = std::make_shared<capabilities::tools::BashTool>(capabilities::shell::sensitive_path::SensitivePaths(dirs),
                                                                 "bash", std::make_shared<capabilities::shell::GitBashShell>(),
                                                                 nullptr);
    auto writer = std::make_shared<capabilities::tools::WriteFileTool>(capabilities::tools::new_unfenced_world());
    LoopRow row;
    row.working_dir = dir.string();
    row.stream_idle_ms = 10000;
    WireTurn harness(chat_provider(server, env), {shell, writer}, row, "permission-turn");

    auto approver = std::make_shared<RefusingApprover>();
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Approval>(harness.root(), approver));
    ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(
        harness.root(), std::make_shared<config::ProductDirs>(dirs)));
    auto gate = approval::subscribe_gate(harness.root(), plexus::Priority::normal);
    ASSERT_TRUE(harness.mount(policy::tool_args_repair_row()));
    // The two rules cover different tools, so one turn exercises both: the bash call is denied,
    // while the write_file call is allowed without reaching an approver that would refuse it.
    ASSERT_TRUE(harness.mount(policy::permissions_row(), config_of(R"rules(allow = ["write_file"]
deny = ["Bash(rm *)"])rules")));

    TurnOutcome first = harness.send("clean up and take notes");
    EXPECT_EQ(first.reply, "done") << first.message.value_or("");
    EXPECT_TRUE(std::filesystem::exists(dir / "build"));  // the real shell never ran the command
    EXPECT_TRUE(std::filesystem::exists(notes));
    EXPECT_TRUE(approver->asked.empty());

    // Plan mode is mounted between the turns, since the first turn has to write a file. The allow
    // rule for write_file is still mounted in the second turn, so the refusal there shows that
    // plan mode outweighs it.
    ASSERT_TRUE(harness.mount(policy::plan_mode_row()));
    TurnOutcome second = harness.send("plan the next step");
    EXPECT_EQ(second.reply, "here is the plan") << second.message.value_or("");
    EXPECT_FALSE(std::filesystem::exists(plan));

    // The log spans both turns: index 0 is the bash call, 1 the write of the notes and 2 the write
    // refused by plan mode.
    auto results = harness.logged<kernel::session::ev::ToolResultLogged>();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].content, "Refused: `bash` is denied by a `[permissions] deny` rule");
    EXPECT_TRUE(results[0].is_error);
    EXPECT_FALSE(results[1].is_error) << results[1].content;
    EXPECT_EQ(results[2].content,
              "Refused: plan mode is active, so `write_file` cannot run. Finish investigating with read-only tools and "
              "present a plan for approval.");
    EXPECT_TRUE(results[2].is_error);
    server.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::harness
