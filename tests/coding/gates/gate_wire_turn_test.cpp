// Whole turns through the agent loop against the scripted model server: the intent property in
// every schema sent, tools running without it, and a strict credential refusal ending the turn.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "coding/gates/gate_rows.hpp"
#include "config/product_dirs.hpp"
#include "gate_fixture.hpp"
#include "harness/prompts.hpp"
#include "harness/wire_turn.hpp"
#include "peers/chat_sse.hpp"
#include "peers/scripted_model_server.hpp"

namespace quorvel::coding {
namespace {

using namespace std::chrono_literals;
namespace sse = test_peers::chat_sse;
namespace chat = capabilities::provider::openai_compat;
using gate_testing::RecordingTool;

// A tool that declares its own `intent`, which the row must leave as it is.
class OwnIntentTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "note"; }
    std::string description() const override { return "notes a thing"; }
    nlohmann::ordered_json input_schema() const override {
        // The enum makes this schema differ from the plain string property the row adds, so
        // overwriting it would show in the requests.
        return {{"type", "object"}, {"properties", {{"intent", {{"type", "string"}, {"enum", {"a", "b"}}}}}}};
    }
    std::string permission_key(std::string_view) const override { return "note"; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", "noted", {}, false};
    }
};

test_peers::ScriptedReply wire_tool_call(const std::string& id, const std::string& name, const std::string& args) {
    // The whole call travels in one fragment at index 0, and the `tool_calls` finish makes the
    // loop run the tool and come back with its result, so a test normally queues another reply
    // behind it.
    return sse::reply({sse::tool_fragment(0, id, name, args), sse::finish("tool_calls"), sse::done()});
}
test_peers::ScriptedReply wire_text(const std::string& text) {
    return sse::reply({sse::content(text), sse::finish("stop"), sse::done()});
}

// Tests queue replies on the server, call `start`, mount the rows and then send. `start` must come
// before `mount`, because it creates the turn whose realm the rows go into.
class GateWireTurn : public ::testing::Test {
protected:
    quorvel::testing::ScratchTree s;
    std::filesystem::path ws = s.dir("ws");
    test_peers::ScriptedModelServer server;
    // An empty environment keeps variables of the host machine out of the provider and its client.
    EnvSnapshot env = EnvSnapshot::from_map({});
    std::shared_ptr<RecordingTool> bash = std::make_shared<RecordingTool>("bash");
    std::shared_ptr<RecordingTool> write = std::make_shared<RecordingTool>("write_file");
    // Declared last and therefore destroyed first, while the server and the environment the
    // provider points to still exist.
    std::unique_ptr<harness::testing::WireTurn> turn;

    void start() {
        chat::Settings settings = chat::new_settings("sk-test", server.url("/v1/"), "m1");
        settings.retry_policy = capabilities::provider::RetryPolicy{1ms, 2ms, 1};
        settings.header_timeout = 10s;
        auto provider = std::make_shared<chat::OpenAiCompatProvider>(
            std::move(settings), harness::testing::loopback_client(env),
            capabilities::provider::reasoning::ReasoningHistory::Include);
        // Hands over a pointer, so `env` has to outlive the provider.
        provider->set_env(&env);
        harness::LoopRow row;
        row.working_dir = ws.string();
        row.stream_idle_ms = 10000;
        // The test keeps its handles to `bash` and `write` to read their runs later. With the
        // third tool, each request should carry three schemas.
        turn = std::make_unique<harness::testing::WireTurn>(
            provider, std::vector<kernel::ToolHandle>{bash, write, std::make_shared<OwnIntentTool>()}, row, "gates");
        auto dirs = std::make_shared<config::ProductDirs>();
        dirs->user_data_dir = s / "data";
        // Both services are filled here so that they are in place before a test mounts its first
        // row.
        ASSERT_TRUE(plexus::service::fill<harness::seams::ProductDirsSeam>(turn->root(), dirs));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(turn->root(), harness::seams::new_prompt_registry()));
    }
    void mount(const std::shared_ptr<plexus::Plugin>& row, std::string_view config = "") {
        auto mounted = turn->mount(row, harness::testing::config_of(config));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
    }
};

TEST_F(GateWireTurn, EverySchemaOffersIntentAndNoToolSeesIt) {
    // The two replies make two requests: the first is answered with the call, and the second,
    // which carries the tool's result, with the closing text.
    server.push(wire_tool_call("call_1", "write_file",
                                R"({"file_path":"notes.txt","content":"x","intent":"keeping the notes"})"));
    server.push(wire_text("done"));
    start();
    mount(gates::tool_intent_row());
    mount(gates::write_approval_row(), "working_dir = " + nlohmann::json(ws.string()).dump());
    auto approver = std::make_shared<gate_testing::RecordingApprover>();
    // The approver is there to show that it stays unused: `notes.txt` resolves inside the
    // workspace, so the write gate has nothing to ask.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Approval>(turn->root(), approver));

    const harness::TurnOutcome out = turn->send("keep notes");
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
    ASSERT_EQ(write->runs.size(), 1u);
    // The intent is gone, and the remaining members keep their order.
    EXPECT_EQ(write->runs[0], R"({"file_path":"notes.txt","content":"x"})");  // the gate judged the same text
    EXPECT_TRUE(approver->take().empty());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        const auto body = nlohmann::json::parse(request.body);
        ASSERT_EQ(body["tools"].size(), 3u);
        for (const auto& tool : body["tools"]) {
            const auto& intent = tool["function"]["parameters"]["properties"]["intent"];
            if (tool["function"]["name"] == "note") {
                EXPECT_EQ(intent, (nlohmann::json{{"type", "string"}, {"enum", {"a", "b"}}}));
            } else {
                EXPECT_EQ(intent, (nlohmann::json{{"type", "string"}, {"description", "Purpose of this call."}}));
            }
            // `required` may be absent altogether. `contains` is tested first because `operator[]`
            // on a const JSON object must not be given a missing key.
            EXPECT_FALSE(tool["function"]["parameters"].contains("required") &&
                         tool["function"]["parameters"]["required"].dump().find("intent") != std::string::npos);
        }
        // The first message holds the system prompt, so the instruction has to be present in both
        // requests and not just the opening one.
        EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("Every tool call carries an `intent` argument"),
                  std::string::npos);
    }
    // The conversation keeps the call as the model sent it, intent and all.
    const auto second = nlohmann::json::parse(requests[1].body);
    // Without this flag the loop would pass just as well if no message carried a tool call.
    bool found = false;
    for (const auto& message : second["messages"])
        if (message.contains("tool_calls")) {
            found = true;
            EXPECT_NE(message["tool_calls"][0]["function"]["arguments"].get<std::string>().find("keeping the notes"),
                      std::string::npos);
        }
    EXPECT_TRUE(found);
}

TEST_F(GateWireTurn, OnlyAnIntentIsTakenOutAndOtherArgumentsKeepTheirBytes) {
    // Four calls in one reply, at indexes 0 to 3. The first is an object with an intent and loses
    // it. The second has none and keeps its odd spacing, the third does not parse, and the fourth
    // is an array that merely holds the word, so these three reach the tool byte for byte.
    server.push(sse::reply({sse::tool_fragment(0, std::string("c1"), std::string("bash"), R"({"command":"ls","intent":"x"})"),
                            sse::tool_fragment(1, std::string("c2"), std::string("bash"), R"({ "command" : "pwd" })"),
                            sse::tool_fragment(2, std::string("c3"), std::string("bash"), "not json"),
                            sse::tool_fragment(3, std::string("c4"), std::string("bash"), R"(["intent"])"),
                            sse::finish("tool_calls"), sse::done()}));
    server.push(wire_text("done"));
    start();
    mount(gates::tool_intent_row());

    turn->send("look around");
    std::vector<std::string> runs = bash->runs;
    // Calls of one round may be recorded in any order, so the list is sorted before the
    // comparison. By byte value `[` comes before `n` and `n` before `{`; of the two objects, the
    // one with a space after the brace precedes the one with a quote.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{R"(["intent"])", "not json", R"({ "command" : "pwd" })", R"({"command":"ls"})"}));
}

TEST_F(GateWireTurn, AStrictCredentialRefusalEndsTheTurnAfterItsRound) {
    server.push(wire_tool_call("call_1", "bash", R"({"command":"cat ~/.aws/credentials","intent":"checking keys"})"));
    // Queued so that a loop which wrongly went on would get an answer and show up as a second
    // request below.
    server.push(wire_text("never asked for"));
    start();
    // Both rows are mounted, so the credential gate has to recognise the command in a call that
    // arrived with an intent.
    mount(gates::tool_intent_row());
    mount(gates::credential_shell_row(), "policy = \"strict\"");

    const harness::TurnOutcome out = turn->send("check the keys");
    EXPECT_EQ(out.stop, kernel::StopReason::PolicyDenied);
    EXPECT_TRUE(bash->runs.empty());
    // One request means the refusal was not sent back to the model for another try.
    EXPECT_EQ(server.requests().size(), 1u);
    const auto interventions = turn->logged<kernel::session::ev::PolicyIntervention>();
    ASSERT_EQ(interventions.size(), 1u);
    EXPECT_EQ(interventions[0].intervention.code, kernel::session::InterventionCode::CredentialShellBlocked);
    EXPECT_EQ(interventions[0].intervention.actions.size(), 4u);
    // Although the turn ends, the refused call still gets its result in the log, with the same
    // text the gate gives outside a turn.
    const auto results = turn->logged<kernel::session::ev::ToolResultLogged>();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].content, "Refused: " + std::string(gates::kCredentialRefusal));
}

}  // namespace
}  // namespace quorvel::coding
