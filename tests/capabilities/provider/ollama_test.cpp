// The Ollama back end: bodies, the context override, the line parser and whole rounds over loopback.
#include "capabilities/provider/ollama/ollama_provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/provider/ollama/body.hpp"
#include "capabilities/provider/ollama/stream_parser.hpp"
#include "peers/ollama_ndjson.hpp"
#include "loopback_round.hpp"

namespace quorvel::capabilities::provider::ollama {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using kernel::Message;
using kernel::ReasoningEffort;
using kernel::Role;
namespace ev = kernel::provider::event;
namespace nd = test_peers::ollama_ndjson;
using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;

// Follows a chat request through the Ollama back end in three stages: settings and messages become
// a JSON body, the reply lines become events, and whole rounds run against a scripted server on
// loopback. Bodies and events are compared as text, so key order and event order are part of what
// is checked. The rounds add what the first two stages cannot show, namely headers, reopening
// after a cut, and the redaction of the key.
Message message(Role role, std::string text) {
    Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

TEST(OllamaSettings, EndpointAndContextOverride) {
    EXPECT_EQ(api_chat_endpoint("http://127.0.0.1:11434/"), "http://127.0.0.1:11434/api/chat");
    struct Case {
        // The whole trimmed text must be a positive number that fits 32 bits. 4294967296 is one
        // above the largest such value and is dropped rather than clamped, and 12abc is refused
        // rather than read as 12.
        std::optional<std::string> value;
        std::optional<std::uint32_t> expected;
    } cases[] = {{std::nullopt, std::nullopt}, {"0", std::nullopt},     {"many", std::nullopt},
                 {"-5", std::nullopt},         {"4294967296", std::nullopt}, {" 32768 ", 32768u},
                 {"+32768", 32768u},           {"12abc", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) {
        EnvSnapshot::Map vars;
        if (c.value) vars[std::string(kNumCtxVariable)] = *c.value;
        EXPECT_EQ(num_ctx_override(EnvSnapshot::from_map(vars)), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(OllamaBody, Table) {
    Settings base;
    base.model = "qwen3:8b";
    base.context_window = 8192;
    Message with_image = message(Role::User, "see");
    // The entry without data must be skipped on its own, leaving QUJD as the only image sent.
    with_image.images = {{"image/png", ""}, {"image/png", "QUJD"}};
    Message empty_image = message(Role::User, "see");
    empty_image.images = {{"image/png", ""}};
    Message call = message(Role::Assistant, "");
    call.tool_calls = {{"ollama_call_0", "bash", R"({"command":"ls"})"}};
    Message result = message(Role::Tool, "a b");
    result.tool_call_id = "ollama_call_0";
    // Neither the error flag nor the call id appears in the expected body; a tool result is sent
    // as role and content only.
    result.is_error = true;

    struct Case {
        const char* name;
        Settings settings;
        std::vector<Message> messages;
        RequestOptions options;
        const char* expected;
    };
    // Works on a copy of base, so a change made for one case cannot leak into the next.
    auto with = [&](auto change) {
        Settings s = base;
        change(s);
        return s;
    };
    RequestOptions high;
    high.reasoning_effort = ReasoningEffort::High;
    RequestOptions xhigh;
    xhigh.reasoning_effort = ReasoningEffort::XHigh;
    // The expected text is 0.2; a float simply widened to double would print as
    // 0.20000000298023224.
    xhigh.temperature = 0.2f;
    xhigh.max_tokens = 100;
    // With a window of 8192 and no token limit, num_predict is 8000; a max_tokens of 100 replaces
    // it. An explicit effort sends think as a string, whereas the thinking flag alone sends true.
    const std::vector<Case> cases = {
        {"system stays in place; no override: options hold num_predict only", base,
         {message(Role::User, "hi"), message(Role::System, "be brief")}, {},
         R"({"model":"qwen3:8b","messages":[{"role":"user","content":"hi"},{"role":"system","content":"be brief"}],)"
         R"("stream":true,"options":{"num_predict":8000}})"},
        {"effort high without the thinking flag; a large window; the override", with([](Settings& s) {
             s.context_window = 262144;
             // num_ctx is written to the options only when the override is set; the window size
             // alone never puts it there.
             s.num_ctx = 32768;
         }),
         {message(Role::User, "hi")}, high,
         R"({"model":"qwen3:8b","messages":[{"role":"user","content":"hi"}],"stream":true,)"
         R"("options":{"num_predict":32768,"num_ctx":32768},"think":"high"})"},
        {"xhigh is sent as high; temperature and max tokens", base, {message(Role::User, "hi")}, xhigh,
         R"({"model":"qwen3:8b","messages":[{"role":"user","content":"hi"}],"stream":true,)"
         R"("options":{"temperature":0.2,"num_predict":100},"think":"high"})"},
        {"thinking flag: think true; images only with data and only when supported; calls and results",
         with([](Settings& s) {
             s.thinking = true;
             s.supports_images = true;
         }),
         {with_image, empty_image, call, result}, {},
         R"({"model":"qwen3:8b","messages":[{"role":"user","content":"see","images":["QUJD"]},)"
         R"({"role":"user","content":"see"},)"
         R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"bash","arguments":{"command":"ls"}}}]},)"
         R"({"role":"tool","content":"a b"}],"stream":true,"options":{"num_predict":8000},"think":true})"},
        {"images are not sent without the image flag", base, {with_image}, {},
         R"({"model":"qwen3:8b","messages":[{"role":"user","content":"see"}],"stream":true,"options":{"num_predict":8000}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Key order matters in this text comparison, so reordering the fields in build_body breaks
        // it even though the JSON means the same.
        EXPECT_EQ(build_body(c.settings, c.messages, {}, c.options).dump(), c.expected);
    }
    Json with_tools = build_body(base, {message(Role::User, "hi")}, {{"bash", "Run", R"({"type":"object"})"}}, {});
    // The parameter schema is held as a string but must go out as a nested object, not as quoted
    // text.
    EXPECT_EQ(with_tools["tools"].dump(),
              R"([{"type":"function","function":{"name":"bash","description":"Run","parameters":{"type":"object"}}}])");
}

std::vector<std::string> parsed(const std::string& body, std::size_t piece) {
    // A new parser for each run, because call numbers and a half-read think tag carry over from
    // line to line.
    StreamParser parser;
    return test::parse_in_pieces(parser, body, piece);
}

TEST(OllamaStream, Transcripts) {
    using Lines = std::vector<std::string>;
    // Calls are numbered over the whole stream: two on the first line take 0 and 1, the entry
    // without a function still takes 2, and the next gets 3. Missing arguments become an empty
    // object, while a string argument keeps its JSON quotes. A line that is not JSON and an empty
    // line yield no event.
    struct Case {
        const char* name;
        Lines lines;
        Lines expected;
    } cases[] = {
        {"the tool turn", nd::tool_turn_transcript(),
         {"R(I should list.)", "T(Listing)", "T(.)", "Call(ollama_call_0,bash,{\"command\":\"ls -la\"})", "Usage(42,7,0)",
          "Done(complete)"}},
        {"numbering across lines; missing function; string arguments",
         {nd::tool_calls({R"({"name":"a","arguments":{}})", R"({"name":"b"})"}),
          "{\"message\":{\"tool_calls\":[{}]}}\n", nd::tool_calls({R"({"name":"c","arguments":"x"})"}),
          nd::done("length", 10, 0)},
         {"Call(ollama_call_0,a,{})", "Call(ollama_call_1,b,{})", "Call(ollama_call_2,,{})",
          "Call(ollama_call_3,c,\"x\")", "Usage(10,0,0)", "Done(truncated)"}},
        {"think tags split over lines; the rest comes out before Done; no counts, no usage",
         {nd::content("<thi"), nd::content("nk>plan</th"), nd::content("ink>answer"), "not json\n", "\n",
          "{\"done\":true}\n"},
         {"R(plan)", "T(answer)", "Done(complete)"}},
        {"an error line ends the stream", {nd::content("a"), nd::error("model 'x' not found"), nd::done("stop", 1, 1)},
         {"T(a)", "Error(,provider error: model 'x' not found)"}},
        {"counts beyond 32 bits saturate", {"{\"done\":true,\"prompt_eval_count\":5000000000,\"eval_count\":3}\n"},
         {"Usage(4294967295,3,0)", "Done(complete)"}},
        {"a body cut before done is an interruption, and a cut tool line never yields a call",
         {nd::content("a"), R"({"message":{"tool_calls":[{"function":{"name":"bash","argu)"},
         {"T(a)", "Error(stream_transport_interrupted," + std::string(kStreamInterruptedMessage) + ")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = test::joined(c.lines);
        EXPECT_EQ(parsed(body, 1 << 16), c.expected);
        // Cut into single bytes, each line arrives in fragments, yet the events must be the same:
        // the result may not depend on how the network splits the body.
        EXPECT_EQ(parsed(body, 1), c.expected);
    }
}

class OllamaRound : public test::LoopbackRound {
protected:
    std::unique_ptr<OllamaProvider> provider(std::string key = "") {
        Settings s;
        s.api_key = std::move(key);
        // The address ends in a slash on purpose; the request must still reach /api/chat with no
        // doubled slash.
        s.base_url = server_.url("/");
        s.model = "qwen3:8b";
        quick(s);
        // The back end keeps using the clock and environment of the fixture, so it must not
        // outlive the test.
        return wired(std::make_unique<OllamaProvider>(std::move(s), holder_));
    }

    // This name hides the run of the base class, so the base version has to be called with its
    // class name.
    test::RoundResult run(Provider& p) { return LoopbackRound::run(p, {message(Role::User, "hi")}); }

    static std::string kinds(const test::RoundResult& r) {
        // A failed opening becomes text as well, so a mismatch prints the message of the provider
        // instead of throwing on the wrong alternative.
        if (std::holds_alternative<ProviderError>(r)) return "Failed(" + std::get<ProviderError>(r).message + ")";
        return test::kinds(std::get<0>(r));
    }
};

TEST_F(OllamaRound, ToolTurnOverLoopback) {
    auto p = provider();
    p->set_session_id("s-1");
    server_.push(nd::reply(nd::tool_turn_transcript()));
    auto r = run(*p);
    // Progress deltas of a tool call are left out of this list, so only the completed call shows.
    EXPECT_EQ(kinds(r), "Reasoning Text Text ToolCall Usage Done");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/chat");
    EXPECT_EQ(requests[0].header("x-quorvel-session-id"), "s-1");
    // With an empty key no authorization header is sent at all.
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["options"]["num_predict"], 8000);
}

TEST_F(OllamaRound, CutsAndRefusals) {
    auto p = provider("ollama-remote-key");
    // Before content: reopened, the numbering starts again.
    auto before = nd::reply({"{\"message\":{\"content\":\"\"},\"done\":false}\n"});
    // The only chunk sent before the reset holds empty text, which does not count as content, so
    // the round may still be reopened.
    before.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(before);
    server_.push(nd::reply({nd::tool_calls({R"({"name":"a","arguments":{}})"}), nd::done("stop", 1, 1)}));
    auto r = run(*p);
    ASSERT_EQ(kinds(r), "ToolCall Usage Done");
    EXPECT_EQ(std::get<ev::ToolCall>(std::get<0>(r)[0]).id, "ollama_call_0");
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer ollama-remote-key");

    // After text: the transport error, no reopening.
    auto after_text = nd::reply({nd::content("par")});
    after_text.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(after_text);
    r = run(*p);
    // The text already handed out cannot be taken back, and a second attempt would repeat it, so
    // the cut is reported as an event.
    ASSERT_EQ(kinds(r), "Text Error");
    EXPECT_EQ(std::get<ev::Error>(std::get<0>(r).back()).error.code, "stream_transport_interrupted");
    // The server counts requests over the whole test: two from the reopened round plus one here,
    // which shows there was no retry.
    EXPECT_EQ(server_.requests().size(), 3u);

    // A refusal reads the `error` string; the key never shows.
    server_.push(ScriptedReply::json(404, R"({"error":"model \"qwen9\" not found, key ollama-remote-key"})"));
    r = run(*p);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    const auto& e = std::get<ProviderError>(r);
    EXPECT_EQ(e.http_status, 404);
    EXPECT_NE(e.message.find("model \"qwen9\" not found"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("ollama-remote-key"), std::string::npos) << e.message;
    // The message must hold the decoded text of the error field, not the raw JSON body around it.
    EXPECT_EQ(e.message.find("{\"error\""), std::string::npos) << e.message;

    // An in-stream error is redacted too.
    server_.push(nd::reply({nd::error("bad key ollama-remote-key")}));
    r = run(*p);
    // The server answered and the stream opened, so the failure arrives as an event rather than as
    // a ProviderError result.
    ASSERT_EQ(kinds(r), "Error");
    EXPECT_EQ(std::get<ev::Error>(std::get<0>(r).back()).error.message.find("ollama-remote-key"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::ollama
