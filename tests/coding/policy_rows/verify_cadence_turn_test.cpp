// A whole unattended turn against the scripted model server: the reminder after an unchecked edit
// reaches the model as an injected message, and the answer after it ends the turn.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "coding/gates/gate_fixture.hpp"
#include "coding/policy_rows/cadence_scan.hpp"
#include "coding/policy_rows/verify_cadence_row.hpp"
#include "harness/wire_turn.hpp"
#include "peers/chat_sse.hpp"
#include "peers/scripted_model_server.hpp"

namespace quorvel::coding::policy_rows {
namespace {

using namespace std::chrono_literals;
namespace cadence_sse = test_peers::chat_sse;
namespace cadence_chat = capabilities::provider::openai_compat;

// Plays one turn through a real provider client, with a local server handing out three prepared
// replies in order: a file write, a first final answer and a second one. The cadence row is
// mounted with `force`, so the first answer is followed by the reminder, which costs one more
// request. The outcome, the tool's run count and the recorded requests together show that this
// happened once.
TEST(VerifyCadenceTurn, TheReminderReachesTheModelOnceAndTheTurnEnds) {
    quorvel::testing::ScratchTree s;
    const std::filesystem::path ws = s.dir("ws");
    test_peers::ScriptedModelServer server;
    server.push(cadence_sse::reply({cadence_sse::tool_fragment(0, "call_1", "write_file",
                                                               R"({"file_path":"src/a.rs","content":"fn a() {}"})"),
                                    cadence_sse::finish("tool_calls"), cadence_sse::done()}));
    server.push(cadence_sse::reply({cadence_sse::content("done"), cadence_sse::finish("stop"), cadence_sse::done()}));
    server.push(cadence_sse::reply({cadence_sse::content("left unchecked"), cadence_sse::finish("stop"), cadence_sse::done()}));

    // The provider receives a bare pointer to this snapshot below. Being declared earlier, it is
    // destroyed after the provider and the turn that use it.
    EnvSnapshot env = EnvSnapshot::from_map({});
    cadence_chat::Settings settings = cadence_chat::new_settings("sk-test", server.url("/v1/"), "m1");
    settings.retry_policy = capabilities::provider::RetryPolicy{1ms, 2ms, 1};
    settings.header_timeout = 10s;
    auto provider = std::make_shared<cadence_chat::OpenAiCompatProvider>(
        std::move(settings), harness::testing::loopback_client(env),
        capabilities::provider::reasoning::ReasoningHistory::Include);
    provider->set_env(&env);
    harness::LoopRow row;
    row.working_dir = ws.string();
    row.stream_idle_ms = 10000;
    auto write = std::make_shared<gate_testing::RecordingTool>("write_file");
    harness::testing::WireTurn turn(provider, {write}, row, "cadence");
    // Dumping the path as JSON quotes and escapes it, which also makes it a valid TOML string when
    // it contains backslashes.
    auto mounted = turn.mount(verify_cadence_row(), harness::testing::config_of("working_dir = " +
                                                                               nlohmann::json(ws.string()).dump() +
                                                                               "\nforce = true"));
    ASSERT_TRUE(mounted) << mounted.error().to_string();

    const harness::TurnOutcome out = turn.send("add the function");
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
    // The turn's reply is the answer given after the reminder, not the earlier "done".
    EXPECT_EQ(out.reply, "left unchecked");
    ASSERT_EQ(write->runs.size(), 1u);

    const auto requests = server.requests();
    // One request led to the write, one followed its result and one carried the reminder. A second
    // reminder would show up here as a fourth.
    ASSERT_EQ(requests.size(), 3u);
    const auto third = nlohmann::json::parse(requests[2].body);
    // The reminder must be the newest message of the third request and go out in the user role.
    const auto& last = third["messages"].back();
    EXPECT_EQ(last["role"], "user");
    EXPECT_EQ(last["content"], std::string(kVerifyNudge));
}

}  // namespace
}  // namespace quorvel::coding::policy_rows
