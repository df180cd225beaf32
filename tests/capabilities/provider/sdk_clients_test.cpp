// The official npm clients of the three streamed dialects read the scripted server's streams and
// make of them what our parsers make of them, so the scripted shapes stay those of the services.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "capabilities/provider/anthropic/stream_parser.hpp"
#include "capabilities/provider/openai_chat/sse_parser.hpp"
#include "capabilities/provider/responses/stream_parser.hpp"
#include "loopback_round.hpp"
#include "peers/anthropic_sse.hpp"
#include "peers/chat_sse.hpp"
#include "peers/responses_sse.hpp"

namespace quorvel::capabilities::provider {
namespace {

using Json = nlohmann::json;
namespace ev = kernel::provider::event;

// Anchored at the source tree by a build-time macro, so the script and its node_modules are found
// whatever directory the test binary is started from.
const std::filesystem::path kClients = std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/peers/npm";

// What the client of `dialect` read from the server at `base_url`; the reason when it could not.
Json read_with_client(const std::string& dialect, const std::string& base_url) {
    // The path and the address are quoted for the shell while `dialect` goes in bare, so it has to
    // stay a plain word. Standard error is folded into the same pipe: a crash of the script then
    // lands in `out` and becomes the reason the caller prints.
    const std::string command =
        "node '" + (kClients / "read_streams.mjs").string() + "' " + dialect + " '" + base_url + "' 2>&1";
    // When the pipe cannot be opened the text stays empty. Empty text is no JSON either, so the
    // caller still gets an object with an `error` key and its first assertion fails.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    // With exceptions off, bad input gives a discarded value instead of a throw, which lets the
    // whole raw output be handed back under `error`.
    Json result = Json::parse(out, nullptr, /*allow_exceptions=*/false);
    if (result.is_discarded()) return Json{{"error", out}};
    return result;
}

// Our parser's events over the same body.
template <typename Parser>
Events ours(Parser parser, const std::vector<std::string>& pieces) {
    // The framer turns pieces of any length into lines, since the parsers used here take one line
    // at a time and a piece need not end where a line does.
    LineFramer framer;
    Events out;
    for (const auto& piece : pieces)
        framer.feed(piece, [&](std::string_view line) {
            // Lines behind the terminal one are passed over, so a parser is not fed again once it
            // has reported its end.
            if (!parser.finished()) parser.feed_line(line, out);
            return true;
        });
    // Only a stream that stopped without its terminal line needs the closing call; a finished
    // parser has nothing left to conclude.
    if (!parser.finished()) parser.end_of_body(out);
    return out;
}

// Each test sends one transcript down two paths: the scripted server streams it to the npm client,
// and `ours` runs our parser over the same pieces. Where both sides yield a value they are
// compared with each other; a few literals from the transcript pin the rest.
class SdkClients : public test::LoopbackRound {
protected:
    void SetUp() override {
        LoopbackRound::SetUp();
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without
        // node reports skipped tests, not failures, and the check for the packages is not reached.
        if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed (scripts/bootstrap)";
        if (!std::filesystem::exists(kClients / "node_modules/openai") ||
            !std::filesystem::exists(kClients / "node_modules/@anthropic-ai/sdk"))
            GTEST_SKIP() << "the npm clients are not installed in " << kClients << " (scripts/bootstrap)";
    }
};

TEST_F(SdkClients, ChatCompletions) {
    const auto pieces = test_peers::chat_sse::tool_calls_transcript();
    server_.push(test_peers::chat_sse::reply(pieces));
    const Json got = read_with_client("chat", server_.url("/v1"));
    ASSERT_FALSE(got.contains("error")) << got.dump();

    // The null first field means that nobody is told which reasoning field name the stream used;
    // the sibling tests of this parser pass a real flag there.
    const Events events = ours(openai_compat::SseChunkParser({nullptr, "", "text/event-stream", 0}), pieces);
    Json calls = Json::array();
    std::string text;
    // Only finished ToolCall events are collected, not the deltas before them, because the
    // client's list is compared as assembled calls. The arrays are compared in order, so the calls
    // must also come out in the same sequence.
    for (const auto& e : events) {
        if (auto* c = std::get_if<ev::ToolCall>(&e)) calls.push_back({{"id", c->id}, {"name", c->name}, {"arguments", c->arguments}});
        if (auto* t = std::get_if<ev::Text>(&e)) text += t->text;
    }
    EXPECT_EQ(got["tool_calls"], calls);
    EXPECT_EQ(got["text"], text);
    EXPECT_EQ(got["finish"], "tool_calls");
    EXPECT_EQ(got["usage"]["prompt_tokens"], 120);
}

TEST_F(SdkClients, Responses) {
    const auto pieces = test_peers::responses_sse::tool_turn_transcript();
    server_.push(test_peers::responses_sse::reply(pieces));
    const Json got = read_with_client("responses", server_.url("/v1"));
    ASSERT_FALSE(got.contains("error")) << got.dump();

    const Events events = ours(responses::StreamParser(), pieces);
    std::string text, reasoning, arguments;
    for (const auto& e : events) {
        if (auto* t = std::get_if<ev::Text>(&e)) text += t->text;
        if (auto* r = std::get_if<ev::Reasoning>(&e)) reasoning += r->text;
        // Assigned, not appended like the two texts: a ToolCall already carries its complete
        // arguments, and with several calls the last one would win.
        if (auto* c = std::get_if<ev::ToolCall>(&e)) arguments = c->arguments;
    }
    EXPECT_EQ(got["text"], text);
    EXPECT_EQ(got["reasoning"], reasoning);
    EXPECT_EQ(got["streamed_arguments"]["2"], arguments);
    EXPECT_EQ(got["status"], "completed");
    EXPECT_EQ(got["id"], "resp_01");
    EXPECT_EQ(got["usage"]["input_tokens"], 120);
    EXPECT_EQ(got["usage"]["input_tokens_details"]["cached_tokens"], 20);
}

TEST_F(SdkClients, AnthropicMessages) {
    const auto pieces = test_peers::anthropic_sse::tool_turn_transcript();
    server_.push(test_peers::anthropic_sse::reply(pieces));
    // The base address has no version path here, unlike the two tests above. The client adds
    // `/v1/messages` by itself, which the check of the request's target confirms.
    const Json got = read_with_client("anthropic", server_.url(""));
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(server_.requests().back().target, "/v1/messages");

    const Events events = ours(anthropic::StreamParser("anthropic"), pieces);
    std::vector<std::string> blocks;
    std::string reasoning;
    for (const auto& e : events) {
        // Signed and redacted reasoning both arrive as a ReasoningBlock, so the order in the
        // stream tells them apart: the first holds the signature, the second the redacted data.
        if (auto* b = std::get_if<ev::ReasoningBlock>(&e)) blocks.push_back(b->opaque);
        if (auto* r = std::get_if<ev::Reasoning>(&e)) reasoning += r->text;
    }
    // Has to be an ASSERT, as `blocks[0]` and `blocks[1]` are read below without a further check.
    ASSERT_EQ(blocks.size(), 2u);
    const Json& content = got["content"];
    // Guards the fixed positions 0 to 3: indexing a const JSON array past its end is undefined,
    // not an error that the test could report.
    ASSERT_EQ(content.size(), 4u) << got.dump();
    EXPECT_EQ(content[0]["type"], "thinking");
    EXPECT_EQ(content[0]["thinking"], reasoning);
    EXPECT_EQ(content[0]["signature"], blocks[0]);
    EXPECT_EQ(content[1]["type"], "redacted_thinking");
    EXPECT_EQ(content[1]["data"], blocks[1]);
    EXPECT_EQ(content[2]["text"], "Listing.");
    EXPECT_EQ(content[3]["type"], "tool_use");
    // Compared as parsed values, so spacing in the streamed argument pieces makes no difference.
    EXPECT_EQ(content[3]["input"], Json::parse(R"({"command":"ls -la"})"));
    EXPECT_EQ(got["stop_reason"], "tool_use");
    EXPECT_EQ(got["usage"]["output_tokens"], 50);
}

}  // namespace
}  // namespace quorvel::capabilities::provider
