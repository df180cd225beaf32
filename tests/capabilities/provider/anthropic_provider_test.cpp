// Whole Anthropic messages rounds against the scripted model server over loopback.
#include "capabilities/provider/anthropic/anthropic_provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers/anthropic_sse.hpp"
#include "loopback_round.hpp"

namespace quorvel::capabilities::provider::anthropic {
namespace {

using namespace std::chrono_literals;
namespace ev = kernel::provider::event;
namespace sse = test_peers::anthropic_sse;
using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;

class AnthropicRound : public test::LoopbackRound {
protected:
    Settings settings(bool thinking = true) {
        Settings s;
        s.api_key = "sk-ant-test-key";
        s.base_url = server_.url("/v1/");
        s.model = "claude-test";
        s.thinking = thinking;
        quick(s);
        return s;
    }

    std::unique_ptr<AnthropicProvider> provider(Settings s) {
        return wired(std::make_unique<AnthropicProvider>(std::move(s), holder_));
    }

    // Every round offers the one tool.
    test::RoundResult run(Provider& p, std::vector<kernel::Message> messages, RequestOptions options = {}) {
        return LoopbackRound::run(p, std::move(messages), bash_tool(), std::move(options));
    }
    std::vector<StreamEvent> events(Provider& p, std::vector<kernel::Message> messages, RequestOptions options = {}) {
        return LoopbackRound::events(p, std::move(messages), bash_tool(), std::move(options));
    }
    static std::vector<kernel::ToolDef> bash_tool() { return {{"bash", "Run a command", R"({"type":"object"})"}}; }
};

// A tool round then a second round carrying the call, its result and the thinking blocks back.
TEST_F(AnthropicRound, ToolTurnAndTheFollowUpRound) {
    Settings s = settings();
    s.custom_headers = {{"x-team", "blue"}};
    auto p = provider(std::move(s));
    p->set_session_id("s-42");
    server_.push(sse::reply(sse::tool_turn_transcript()));
    server_.push(sse::reply(sse::text_transcript("3 files")));

    std::vector<kernel::Message> history = {user("list files")};
    auto first = events(*p, history);
    ASSERT_EQ(test::kinds(first),
              "ResponseId Reasoning Reasoning ReasoningBlock ReasoningBlock Text ToolCall Usage Done");
    const auto& call = std::get<ev::ToolCall>(first[first.size() - 3]);
    EXPECT_EQ(call.arguments, "{\"command\": \"ls -la\"}");
    EXPECT_EQ(std::get<ev::Usage>(first[first.size() - 2]).usage, (kernel::TokenUsage{125, 50, 20}));

    // What the engine stores of the answer, then the tool's result.
    kernel::Message answer;
    answer.role = kernel::Role::Assistant;
    answer.text = "Listing.";
    answer.tool_calls = {{call.id, call.name, call.arguments}};
    for (auto& e : first)
        if (auto* b = std::get_if<ev::ReasoningBlock>(&e))
            answer.reasoning_blocks.push_back({b->opaque == "EqQBCkYIARgCKkB" ? "Let me list files." : "", b->opaque, b->provider});
    kernel::Message result;
    result.role = kernel::Role::Tool;
    result.tool_call_id = call.id;
    result.text = "a b c";
    history.push_back(answer);
    history.push_back(result);
    auto second = events(*p, history);
    EXPECT_EQ(test::kinds(second), "ResponseId Text Usage Done");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& req = requests[1];
    EXPECT_EQ(req.target, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "sk-ant-test-key");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.header("x-quorvel-session-id"), "s-42");
    EXPECT_EQ(req.header("x-team"), "blue");
    EXPECT_FALSE(req.header("authorization"));
    auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(body["messages"][1].dump(),
              R"({"content":[{"signature":"EqQBCkYIARgCKkB","thinking":"Let me list files.","type":"thinking"},)"
              R"({"data":"EmwKAhgBEgy3va","type":"redacted_thinking"},{"text":"Listing.","type":"text"},)"
              R"({"cache_control":{"type":"ephemeral"},"id":"toolu_01A","input":{"command":"ls -la"},"name":"bash","type":"tool_use"}],"role":"assistant"})");
    EXPECT_EQ(body["messages"][2]["content"][0]["tool_use_id"], "toolu_01A");
    EXPECT_EQ(body["thinking"]["type"], "adaptive");
}

TEST_F(AnthropicRound, HeaderOrderWithAndWithoutAKey) {
    auto p = provider(settings());
    server_.push(sse::reply(sse::text_transcript()));
    events(*p, {user("hi")});
    Settings keyless = settings();
    keyless.api_key.clear();
    auto q = provider(std::move(keyless));
    server_.push(sse::reply(sse::text_transcript()));
    events(*q, {user("hi")});

    auto names = [](const test_peers::RecordedRequest& r) {
        std::vector<std::string> out;
        for (auto& [k, v] : r.headers)
            if (k == "anthropic-version" || k == "content-type" || k == "x-api-key" || k == "authorization") out.push_back(k);
        return out;
    };
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(names(requests[0]), (std::vector<std::string>{"anthropic-version", "content-type", "x-api-key"}));
    EXPECT_EQ(names(requests[1]), (std::vector<std::string>{"anthropic-version", "content-type"}));
}

TEST_F(AnthropicRound, CutStreams) {
    auto p = provider(settings());
    // Before content: reopened, and the first attempt's id and usage never show.
    auto before = sse::reply({sse::message_start("msg_lost", 999), sse::ping()});
    before.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(before);
    server_.push(sse::reply(sse::text_transcript()));
    auto got = events(*p, {user("hi")});
    ASSERT_EQ(test::kinds(got), "ResponseId Text Usage Done");
    EXPECT_EQ(std::get<ev::ResponseId>(got[0]).id, "msg_02");
    EXPECT_EQ(std::get<ev::Usage>(got[2]).usage.prompt, 10u);
    EXPECT_EQ(server_.requests().size(), 2u);

    // After text: the transport error, no reopening.
    auto after_text = sse::reply({sse::message_start("m", 1), sse::text_start(0), sse::text_delta(0, "par")});
    after_text.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(after_text);
    got = events(*p, {user("hi")});
    ASSERT_EQ(test::kinds(got), "ResponseId Text Error");
    EXPECT_EQ(std::get<ev::Error>(got.back()).error.code, "stream_transport_interrupted");
    EXPECT_EQ(server_.requests().size(), 3u);

    // Inside a tool call, and a clean end of the body without a stop reason: no ToolCall, no Done.
    for (auto cut : {ScriptedReply::Cut::reset, ScriptedReply::Cut::none}) {
        auto in_tool = sse::reply({sse::message_start("m", 1), sse::text_delta(0, "x"), sse::tool_start(1, "t", "bash"),
                                   sse::input_delta(1, "{\"command\":"), sse::input_delta(1, "\"ls\"}")});
        in_tool.cut_after_chunks = cut;
        server_.push(in_tool);
        got = events(*p, {user("hi")});
        ASSERT_EQ(test::kinds(got), cut == ScriptedReply::Cut::none ? "ResponseId Text Usage Error" : "ResponseId Text Error");
        EXPECT_EQ(std::get<ev::Error>(got.back()).error.code, "stream_transport_interrupted");
    }

    // After the stop reason a dropped connection ends the answer normally.
    auto after_stop = sse::reply({sse::text_delta(0, "ok"), sse::message_delta("end_turn", 2)});
    after_stop.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(after_stop);
    EXPECT_EQ(test::kinds(events(*p, {user("hi")})), "Text Usage Done");
}

TEST_F(AnthropicRound, RefusalsAndInStreamErrors) {
    auto p = provider(settings());
    server_.push(ScriptedReply::json(
        400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad key sk-ant-test-key here"}})"));
    auto r = run(*p, {user("hi")});
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    const auto& e = std::get<ProviderError>(r);
    EXPECT_EQ(e.code, "invalid_request_error");
    EXPECT_EQ(e.http_status, 400);
    EXPECT_FALSE(e.retryable);
    EXPECT_NE(e.message.find("[invalid_request_error] bad key"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("sk-ant-test-key"), std::string::npos) << e.message;

    server_.push(ScriptedReply::text(404, "no such route"));
    r = run(*p, {user("hi")});
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    EXPECT_NE(std::get<ProviderError>(r).message.find("no such route"), std::string::npos);
    EXPECT_TRUE(std::get<ProviderError>(r).code.empty());

    server_.push(sse::reply({sse::text_delta(0, "a"), sse::error("api_error", "key sk-ant-test-key leaked")}));
    auto got = events(*p, {user("hi")});
    ASSERT_EQ(test::kinds(got), "Text Error");
    const auto& in_stream = std::get<ev::Error>(got.back()).error;
    EXPECT_EQ(in_stream.code, "api_error");
    EXPECT_EQ(in_stream.message.find("sk-ant-test-key"), std::string::npos) << in_stream.message;
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(AnthropicRound, DeepSeekRefusalSendsNothing) {
    Settings s = settings();
    s.deepseek = true;
    auto p = provider(std::move(s));
    RequestOptions options;
    options.reasoning_effort = kernel::ReasoningEffort::Medium;
    auto r = run(*p, {user("hi")}, options);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    EXPECT_EQ(std::get<ProviderError>(r).message, "DeepSeek Messages supports reasoning effort low, high or max");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(p->label(), "deepseek-messages:claude-test");
}

}  // namespace
}  // namespace quorvel::capabilities::provider::anthropic
