// A whole turn against the chat-completions back end and the scripted model server over loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "peers/chat_sse.hpp"
#include "peers/scripted_model_server.hpp"
#include "wire_turn.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace sse = test_peers::chat_sse;
namespace chat = capabilities::provider::openai_compat;

// Writes `content` to `path` under the call's working directory.
class WriteFileTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "write_file"; }
    std::string description() const override { return "Write a file"; }
    nlohmann::ordered_json input_schema() const override {
        return {{"type", "object"},
                {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                {"required", {"path", "content"}}};
    }
    // Two calls may name the same path, so they must not run at the same time.
    bool is_parallel_safe(std::string_view) const override { return false; }
    std::string permission_key(std::string_view) const override { return "write_file"; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext& ctx) override {
        // With exceptions switched off, a parse failure comes back as a discarded value. The test
        // then sees an error result that quotes the arguments instead of an exception leaving the
        // coroutine.
        auto args = nlohmann::json::parse(arguments, nullptr, false);
        if (args.is_discarded() || !args.contains("path") || !args.contains("content"))
            co_return kernel::ToolResult{"", "bad arguments: " + arguments, {}, true};
        const std::string path = args["path"].get<std::string>();
        const std::string content = args["content"].get<std::string>();
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the result is reported. Binary mode keeps the bytes as given, which makes the
        // reported size match the file.
        std::ofstream(ctx.working_dir / path, std::ios::binary) << content;
        co_return kernel::ToolResult{"", "wrote " + std::to_string(content.size()) + " bytes to " + path, {}, false};
    }
};

// Two model replies are scripted: one asks for a tool, the other ends the turn with text. The
// checks then follow the data all the way round: the outcome, the file on disk, the event log, and
// the requests as the server received them.
TEST(RealTurn, ToolCallOverTheWireThenTextAnswer) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("real-turn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    test_peers::ScriptedModelServer server;
    const std::string args = R"({"path":"notes.txt","content":"hello from the model"})";
    // Only the first fragment carries the call id and the tool name. Those that follow have just
    // index 0 and a piece of the arguments, so the client must join them by index.
    std::vector<std::string> first = {sse::tool_fragment(0, std::string("call_1"), std::string("write_file"), "")};
    // The 53 characters of arguments go out as seven pieces of 7 and one of 4. The cuts fall
    // inside keys and values, so no single piece is usable JSON.
    for (std::size_t i = 0; i < args.size(); i += 7)
        first.push_back(sse::tool_fragment(0, std::nullopt, std::nullopt, args.substr(i, 7)));
    first.push_back(sse::finish("tool_calls"));
    first.push_back(sse::usage(40, 12, 0));
    first.push_back(sse::done());
    server.push(sse::reply(first));
    // The answer comes in two pieces to show that text is joined as well. This reply sends no
    // usage chunk, which is why the event list below has "usage" in the first step only.
    server.push(sse::reply({sse::content("Wrote "), sse::content("notes.txt."), sse::finish("stop"), sse::done()}));

    // The snapshot is built from an empty map, so no variable of the host process comes in through
    // it. The provider is given its address further down, so it has to outlive the provider's use
    // of it.
    EnvSnapshot env = EnvSnapshot::from_map({});
    chat::Settings settings = chat::new_settings("sk-test", server.url("/v1/"), "m1");
    settings.retry_policy = capabilities::provider::RetryPolicy{1ms, 2ms, 1};
    settings.header_timeout = 10s;
    auto provider = std::make_shared<chat::OpenAiCompatProvider>(std::move(settings), loopback_client(env),
                                                                 capabilities::provider::reasoning::ReasoningHistory::Include);
    provider->set_env(&env);

    LoopRow row;
    row.working_dir = dir.string();
    // Ten seconds is far more than a loopback reply needs, so the idle limit plays no part here;
    // the stalled-stream test below sets it to 300 ms.
    row.stream_idle_ms = 10000;
    WireTurn harness(provider, {std::make_shared<WriteFileTool>()}, row, "real");
    TurnOutcome out = harness.send("write the notes");

    // On failure the outcome's message is printed, since the stop reason alone would not tell what
    // went wrong on the wire.
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
    EXPECT_EQ(out.reply, "Wrote notes.txt.");
    EXPECT_EQ(out.steps, 2u);
    EXPECT_EQ(out.tool_calls, 1u);
    // The file is read back from disk, so the test does not rely on the tool's own report that it
    // wrote something.
    std::ifstream written(dir / "notes.txt");
    std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "hello from the model");

    // The whole sequence is compared, so an extra, missing or reordered event fails the test. The
    // tool events fall after the assistant message and before the end of the first step.
    EXPECT_EQ(harness.event_kinds(), (std::vector<std::string>{"turn_start", "user_message", "step_start", "request_header",
                                               "reply_checkpoint", "usage", "assistant_message", "tool_started",
                                               "tool_result_logged", "step_end", "step_start", "request_header",
                                               "reply_checkpoint", "assistant_message", "step_end", "turn_end"}));

    // The second request carries the whole call and its result.
    auto requests = server.requests();
    // ASSERT is used for the sizes because the lines after them index into these arrays.
    ASSERT_EQ(requests.size(), 2u);
    // The base address was given with a trailing slash, and the path must still come out with
    // single slashes.
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    auto first_body = nlohmann::json::parse(requests[0].body);
    ASSERT_EQ(first_body["tools"].size(), 1u);
    EXPECT_EQ(first_body["tools"][0]["function"]["name"], "write_file");
    auto body = nlohmann::json::parse(requests[1].body);
    const auto& msgs = body["messages"];
    ASSERT_GE(msgs.size(), 3u);
    // The call and its result must be the last two messages, in that order, since the result
    // refers back to the call by its id.
    const auto& call_msg = msgs[msgs.size() - 2];
    EXPECT_EQ(call_msg["role"], "assistant");
    ASSERT_EQ(call_msg["tool_calls"].size(), 1u);
    EXPECT_EQ(call_msg["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(call_msg["tool_calls"][0]["function"]["name"], "write_file");
    // The arguments are compared as a string, so the joined fragments must go back to the model
    // exactly as they were sent, not as re-serialised JSON.
    EXPECT_EQ(call_msg["tool_calls"][0]["function"]["arguments"], args);
    const auto& result_msg = msgs.back();
    EXPECT_EQ(result_msg["role"], "tool");
    EXPECT_EQ(result_msg["tool_call_id"], "call_1");
    // "hello from the model" is 20 bytes long, and this text comes from the tool itself.
    EXPECT_EQ(result_msg["content"], "wrote 20 bytes to notes.txt");
    server.stop();
    std::filesystem::remove_all(dir);
}

// The harness's stream-idle budget ends a stalled wire stream, and the text already shown goes with the error.
TEST(RealTurn, StalledStreamEndsByTheIdleBudget) {
    test_peers::ScriptedModelServer server;
    test_peers::ScriptedReply stalled = sse::reply({sse::content("partial ")});
    // The reply holds one piece of text with neither a finish nor a done chunk. After that piece
    // the server goes quiet, so the turn can end only through a timeout.
    stalled.stall_after_chunks = true;
    server.push(stalled);

    EnvSnapshot env = EnvSnapshot::from_map({});
    chat::Settings settings = chat::new_settings("sk-test", server.url("/v1/"), "m1");
    settings.retry_policy = capabilities::provider::RetryPolicy{1ms, 2ms, 1};
    auto provider = std::make_shared<chat::OpenAiCompatProvider>(std::move(settings), loopback_client(env),
                                                                 capabilities::provider::reasoning::ReasoningHistory::Include);
    provider->set_env(&env);

    LoopRow row;
    row.working_dir = "/tmp";
    // The two budgets are set far apart so that the outcome shows which one fired. Some text has
    // already arrived, so the 300 ms idle budget applies and not the 5000 ms allowed for the first
    // content.
    row.stream_idle_ms = 300;
    row.stream_first_content_ms = 5000;
    WireTurn harness(provider, {}, row, "stalled");
    TurnOutcome out = harness.send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::Timeout);
    EXPECT_EQ(out.message, "stream idle timeout (stream_idle): no content for 300ms");
    // Both levels are checked with ASSERT before the partial reply is read below. Its text must
    // keep the trailing space, as it was streamed.
    ASSERT_TRUE(out.request_error && out.request_error->partial);
    EXPECT_EQ(out.request_error->partial->text, "partial ");
    server.stop();
}

}  // namespace
}  // namespace quorvel::harness
