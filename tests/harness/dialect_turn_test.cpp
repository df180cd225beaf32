// One whole turn through the agent loop in each wire dialect against the scripted model server:
// text, a tool call streamed in pieces, its result, a second round the server accepts, usage.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "capabilities/provider/anthropic/anthropic_provider.hpp"
#include "capabilities/provider/ollama/ollama_provider.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "capabilities/provider/responses/responses_provider.hpp"
#include "peers/anthropic_sse.hpp"
#include "peers/chat_sse.hpp"
#include "peers/ollama_ndjson.hpp"
#include "peers/responses_sse.hpp"
#include "peers/scripted_model_server.hpp"
#include "wire_turn.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace provider = capabilities::provider;
using Json = nlohmann::json;

// A `bash` tool that records the arguments it was called with and answers "a b c".
class RecordingBash final : public kernel::AgentTool {
public:
    // Must equal the tool name in the scripted replies, otherwise the call never reaches execute
    // and calls_ stays empty.
    std::string name() const override { return "bash"; }
    std::string description() const override { return "Run a command"; }
    nlohmann::ordered_json input_schema() const override {
        return {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}, {"required", {"command"}}};
    }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view) const override { return "bash"; }
    // Keeps the arguments as the raw text that the loop put together from the streamed pieces; the
    // tests parse it later.
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        {
            // The inner block releases the lock before the coroutine returns its result.
            std::lock_guard lock(mutex_);
            calls_.push_back(arguments);
        }
        co_return kernel::ToolResult{"", "a b c", {}, false};
    }
    // Returns a copy made under the lock, so the caller can go through it while the tool may still
    // be recording.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class DialectTurn : public ::testing::Test {
protected:
    // Runs "list files" as one turn and checks what every dialect shares; the bodies the server
    // received come back for the dialect's own checks.
    std::vector<Json> turn(provider::ProviderPtr backend, const std::string& final_text, kernel::TokenUsage first_usage) {
        WireTurn harness(std::move(backend), {bash_}, row());
        TurnOutcome out = harness.send("list files");
        EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
        EXPECT_EQ(out.reply, final_text);
        // Step one is the round that asks for the tool, step two the round that gives the final
        // text.
        EXPECT_EQ(out.steps, 2u);
        EXPECT_EQ(out.tool_calls, 1u);
        const std::vector<std::string> calls = bash_->calls();
        EXPECT_EQ(calls.size(), 1u);
        if (!calls.empty()) {
            // Compared as parsed JSON, since spacing differs between dialects: the chat pieces
            // join to a text with a space after the colon, which this literal lacks.
            EXPECT_EQ(Json::parse(calls[0]), Json::parse(R"({"command":"ls -la"})"));
        }
        const auto usage = harness.logged<kernel::session::ev::Usage>();
        EXPECT_FALSE(usage.empty());
        // A failed EXPECT does not stop the function, so front() needs this check of its own.
        if (!usage.empty()) {
            // Only the usage of the first round is compared, so the second reply may carry other
            // counts or none.
            EXPECT_EQ(usage.front().usage, first_usage);
        }

        std::vector<Json> bodies;
        for (const auto& r : server_.requests()) bodies.push_back(Json::parse(r.body));
        // GoogleTest's ASSERT macros need a function returning void. This one returns the bodies,
        // so each caller asserts the size again before it indexes them.
        EXPECT_EQ(bodies.size(), 2u) << "the second round was refused or never sent";
        return bodies;
    }

    static LoopRow row() {
        LoopRow r;
        r.working_dir = "/tmp";
        r.stream_idle_ms = 10'000;
        return r;
    }

    // The dialects have separate settings types that share these field names, hence a template.
    // Very short retry delays keep a failing request from slowing the test.
    template <typename Settings>
    void quick(Settings& s) {
        s.base_url = server_.url("/v1");
        s.retry_policy = provider::RetryPolicy{1ms, 2ms, 1};
        s.header_timeout = 10s;
    }

    // Hands over a plain pointer to env_, which is a member and so lives until the test is over,
    // and returns the same provider so that the call fits inside an argument.
    template <typename Backend>
    std::shared_ptr<Backend> wired(std::shared_ptr<Backend> p) {
        p->set_env(&env_);
        return p;
    }

    // Declaration order matters here: client_ is built from env_ and must come after it.
    // Destruction runs the other way, so client_ drops its reference before server_ and env_ go.
    EnvSnapshot env_ = EnvSnapshot::from_map({});
    test_peers::ScriptedModelServer server_;
    std::shared_ptr<provider::HttpClientHolder> client_ = loopback_client(env_);
    std::shared_ptr<RecordingBash> bash_ = std::make_shared<RecordingBash>();
};

TEST_F(DialectTurn, ChatCompletions) {
    namespace sse = test_peers::chat_sse;
    // Only the opening fragment names the call and the tool; the following ones carry index 0 and
    // a piece of the arguments, and must be added to this call by that index.
    std::vector<std::string> first = {sse::tool_fragment(0, std::string("call_1"), std::string("bash"), "")};
    // The cuts fall inside the key and inside the value, so no single piece is valid JSON; joined
    // they give {"command": "ls -la"}.
    for (const char* piece : {"{\"comm", "and\": ", "\"ls ", "-la", "\"}"})
        first.push_back(sse::tool_fragment(0, std::nullopt, std::nullopt, piece));
    first.push_back(sse::finish("tool_calls"));
    // These counts are the ones expected as first_usage in the call to turn() below.
    first.push_back(sse::usage(40, 12, 3));
    first.push_back(sse::done());
    server_.push(sse::reply(first));
    server_.push(sse::reply({sse::content("3 "), sse::content("files"), sse::finish("stop"), sse::done()}));

    auto settings = provider::openai_compat::new_settings("sk-chat", "", "m1");
    quick(settings);
    auto bodies = turn(wired(std::make_shared<provider::openai_compat::OpenAiCompatProvider>(
                           settings, client_, provider::reasoning::ReasoningHistory::Include)),
                       "3 files", {40, 12, 3});
    ASSERT_EQ(bodies.size(), 2u);
    const Json& messages = bodies[1]["messages"];
    // The second request ends with the assistant's tool call followed by the tool's result, and
    // both must carry the id from the stream.
    EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(messages.back()["tool_call_id"], "call_1");
    EXPECT_EQ(messages.back()["content"], "a b c");
}

TEST_F(DialectTurn, Responses) {
    namespace rs = test_peers::responses_sse;
    server_.push(rs::reply(rs::tool_turn_transcript()));
    server_.push(rs::reply(rs::text_transcript("3 files")));

    provider::responses::Settings settings;
    settings.api_key = "sk-resp";
    settings.model = "gpt-test";
    quick(settings);
    auto bodies = turn(wired(std::make_shared<provider::responses::ResponsesProvider>(settings, client_)), "3 files",
                       {120, 45, 20});
    ASSERT_EQ(bodies.size(), 2u);
    const Json& input = bodies[1]["input"];
    // The items are found by type, not by position. If one is missing its variable stays null, and
    // since it is not const, indexing it gives null and a failed check instead of undefined
    // behaviour.
    Json call, output;
    for (const auto& item : input) {
        if (item["type"] == "function_call") call = item;
        if (item["type"] == "function_call_output") output = item;
    }
    EXPECT_EQ(call["call_id"], "call_A");
    // The call goes back with its call_id alone, which is what ties it to the output; the item has
    // no id field.
    EXPECT_FALSE(call.contains("id"));
    EXPECT_EQ(output["call_id"], "call_A");
    EXPECT_EQ(output["output"], "a b c");
}

TEST_F(DialectTurn, AnthropicMessages) {
    namespace sse = test_peers::anthropic_sse;
    server_.push(sse::reply(sse::tool_turn_transcript()));
    server_.push(sse::reply(sse::text_transcript("3 files")));

    provider::anthropic::Settings settings;
    settings.api_key = "sk-ant";
    settings.model = "claude-test";
    // Turned on because the scripted first reply contains thinking blocks, which the checks below
    // expect to see sent back.
    settings.thinking = true;
    quick(settings);
    auto bodies = turn(wired(std::make_shared<provider::anthropic::AnthropicProvider>(settings, client_)), "3 files",
                       {125, 50, 20});
    ASSERT_EQ(bodies.size(), 2u);
    const Json& messages = bodies[1]["messages"];
    const Json& answer = messages[messages.size() - 2]["content"];
    // Covers the indexing of the first two blocks and of the last one, the tool call.
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[0]["type"], "thinking");
    EXPECT_EQ(answer[0]["thinking"], "Let me list files.");
    // The signature and the redacted data must return unchanged, as the API checks them when the
    // thinking is sent back.
    EXPECT_EQ(answer[0]["signature"], "EqQBCkYIARgCKkB");
    EXPECT_EQ(answer[1]["type"], "redacted_thinking");
    EXPECT_EQ(answer[1]["data"], "EmwKAhgBEgy3va");
    EXPECT_EQ(answer.back()["type"], "tool_use");
    // In this dialect the arguments travel as a JSON object, so the collected text has to be
    // parsed before the second request.
    EXPECT_EQ(answer.back()["input"], Json::parse(R"({"command":"ls -la"})"));
    // The result is a block inside the last message's content and refers to the call by its id.
    EXPECT_EQ(messages.back()["content"][0]["tool_use_id"], "toolu_01A");
}

TEST_F(DialectTurn, Ollama) {
    namespace nd = test_peers::ollama_ndjson;
    server_.push(nd::reply(nd::tool_turn_transcript()));
    // The counts 30 and 2 belong to the second round; the expected {42, 7, 0} is that of the tool
    // round.
    server_.push(nd::reply({nd::content("3 files"), nd::done("stop", 30, 2)}));

    provider::ollama::Settings settings;
    settings.model = "qwen3:8b";
    quick(settings);
    // Has to follow quick(), which sets the address with /v1 for the other dialects.
    settings.base_url = server_.url("/");
    auto bodies = turn(wired(std::make_shared<provider::ollama::OllamaProvider>(settings, client_)), "3 files", {42, 7, 0});
    ASSERT_EQ(bodies.size(), 2u);
    const Json& messages = bodies[1]["messages"];
    // The checks for this dialect go by the function's name and the message order, with no call
    // id.
    EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["function"]["name"], "bash");
    EXPECT_EQ(messages.back()["role"], "tool");
    EXPECT_EQ(messages.back()["content"], "a b c");
}

}  // namespace
}  // namespace quorvel::harness
