// The Anthropic stream parser over whole transcripts, byte-split bodies, cuts and odd events.
#include "capabilities/provider/anthropic/stream_parser.hpp"

#include <gtest/gtest.h>

#include "peers/anthropic_sse.hpp"
#include "peers/chat_sse.hpp"
#include "loopback_round.hpp"

namespace quorvel::capabilities::provider::anthropic {
namespace {

namespace ev = kernel::provider::event;
namespace sse = test_peers::anthropic_sse;

// Runs one body through a fresh parser and returns the events as short strings such as "T(a)". The
// body is fed piece bytes at a time; the default of 65536 exceeds the bodies built here, so only a
// test that passes a smaller piece exercises splitting. The label is not just a name for logs: it
// ends up in Block(...) and decides whether content carried by a block start is read.
std::vector<std::string> parse(const std::string& body, std::size_t piece = 1 << 16,
                               const std::string& label = "anthropic") {
    StreamParser parser(label);
    return test::parse_in_pieces(parser, body, piece);
}

using test::joined;

using Lines = std::vector<std::string>;

// How the bytes are cut must not change the events. One expected list is therefore checked against
// three framings of the same transcript.
TEST(AnthropicStream, ToolTurnTranscriptInAnyFraming) {
    // The Delta fragments of block 3 join up to the arguments in Call: {"comm, and": , "ls  and
    // -la"} give {"command": "ls -la"}. The first fragment is empty and is still reported. Call
    // comes after the last fragment, and Usage comes just before Done.
    const Lines expected = {"Id(msg_01)",
                            "R(Let me )",
                            "R(list files.)",
                            "Block(EqQBCkYIARgCKkB,anthropic)",
                            "Block(EmwKAhgBEgy3va,anthropic)",
                            "T(Listing.)",
                            "Delta(3,,,)",
                            "Delta(3,,,{\"comm)",
                            "Delta(3,,,and\": )",
                            "Delta(3,,,\"ls )",
                            "Delta(3,,,-la\"})",
                            "Call(toolu_01A,bash,{\"command\": \"ls -la\"})",
                            "Usage(125,50,20)",
                            "Done(complete)"};
    const std::string body = joined(sse::tool_turn_transcript());
    EXPECT_EQ(parse(body), expected);
    // One byte per piece puts a break inside every line, field name and JSON string, so the parser
    // has to keep unfinished input between feeds.
    EXPECT_EQ(parse(body, 1), expected);
    // With CRLF line ends and seven-byte pieces, a carriage return and its line feed can land in
    // different pieces.
    EXPECT_EQ(parse(joined(test_peers::chat_sse::with_crlf(sse::tool_turn_transcript())), 7), expected);
}

// Each row is a complete stream with its own parser. The saturation row sends 4294967290 + 10 +
// 99999999999 prompt tokens and 5000000000 output tokens; both results stop at 4294967295 instead
// of wrapping round. A cut stream still reports counts it has already received, as in Usage(5,0,0)
// before the Error, but a tool call left open yields its Deltas and no Call.
TEST(AnthropicStream, Transcripts) {
    struct Case {
        const char* name;
        Lines pieces;
        Lines expected;
        // Rows that leave the label out use the plain dialect. The last two rows send the same
        // tool_use start under different labels: the DeepSeek one yields the input {"x":1}, the
        // plain one yields {}.
        std::string label = "anthropic";
    } cases[] = {
        {"max_tokens marks the answer truncated; ping and unknown types do nothing",
         {sse::message_start("m", 3), sse::ping(), sse::event("x", R"({"type":"future_event"})"), sse::text_start(0),
          sse::text_delta(0, "a"), sse::message_delta("max_tokens", 9), sse::message_stop()},
         {"Id(m)", "T(a)", "Usage(3,9,0)", "Done(truncated)"}},
        {"tool use without input gives {}; invalid JSON and an empty data line are skipped",
         {sse::tool_start(0, "t1", "ls"), "data: {not json\n\n", "data:   \n\n", sse::block_stop(0),
          sse::message_delta("tool_use", 1), sse::message_stop()},
         {"Call(t1,ls,{})", "Usage(0,1,0)", "Done(complete)"}},
        {"an in-stream error ends the stream without Done",
         {sse::text_delta(0, "a"), sse::error("overloaded_error", "Overloaded"), sse::message_stop()},
         {"T(a)", "Error(overloaded_error,provider error: [overloaded_error] Overloaded)"}},
        {"an error event without an error object",
         {sse::event("error", R"({"type":"error"})")},
         {"Error(,provider error: unknown error)"}},
        {"a stop reason without message_stop still finishes with usage",
         {sse::message_start("m", 0), sse::text_delta(0, "a"), sse::message_delta("end_turn", 4)},
         {"Id(m)", "T(a)", "Usage(0,4,0)", "Done(complete)"}},
        {"only the cache creation counter: no usage at the end",
         {sse::message_start("m", 0, 0, 7), sse::text_delta(0, "a"), sse::message_delta("end_turn", 0)},
         {"Id(m)", "T(a)", "Done(complete)"}},
        {"cut after text: the transport error, not Done",
         {sse::message_start("m", 5), sse::text_delta(0, "a")},
         {"Id(m)", "T(a)", "Usage(5,0,0)",
          "Error(stream_transport_interrupted," + std::string(kStreamInterruptedMessage) + ")"}},
        {"cut inside a tool call: no ToolCall",
         {sse::tool_start(0, "t1", "bash"), sse::input_delta(0, "{\"a\":"), sse::input_delta(0, "1}")},
         {"Delta(0,,,{\"a\":)", "Delta(0,,,1})",
          "Error(stream_transport_interrupted," + std::string(kStreamInterruptedMessage) + ")"}},
        {"counts beyond 32 bits saturate, and so does the prompt sum",
         {sse::message_start("m", 4294967290, 10, 99999999999), sse::text_delta(0, "a"),
          sse::event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5000000000}})")},
         {"Id(m)", "T(a)", "Usage(4294967295,4294967295,10)", "Done(complete)"}},
        {"DeepSeek starts carry text, thinking, signature and input",
         {sse::event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"hm","signature":"s1"}})"),
          sse::signature_delta(0, "s2"), sse::block_stop(0),
          sse::event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"hi"}})"),
          sse::event("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"c","name":"f","input":{"x":1}}})"),
          sse::block_stop(2), sse::message_delta("tool_use", 1), sse::message_stop()},
         {"R(hm)", "Block(s1s2,deepseek-messages:dc)", "T(hi)", "Call(c,f,{\"x\":1})", "Usage(0,1,0)", "Done(complete)"},
         "deepseek-messages:dc"},
        {"the plain dialect ignores what a start carries",
         {sse::event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c","name":"f","input":{"x":1}}})"),
          sse::block_stop(0), sse::message_delta("tool_use", 1), sse::message_stop()},
         {"Call(c,f,{})", "Usage(0,1,0)", "Done(complete)"}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message. The check below is an EXPECT, so one failing
        // row does not hide the rows after it.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(joined(c.pieces), 1 << 16, c.label), c.expected);
    }
}

// Four events name index 300. The text still comes through, but no Delta or Call appears for the
// tool block, and exactly two refusals are logged. The limit keeps a peer from choosing how far
// the block storage grows.
TEST(AnthropicStream, PathologicalBlockIndexIsRefused) {
    // Must exist before parse runs, because the refusals are logged while the body is being fed.
    test::LogCapture logs;
    auto got = parse(joined({sse::tool_start(300, "t", "bash"), sse::input_delta(300, "{}"), sse::text_delta(300, "ok"),
                             sse::block_stop(300), sse::message_delta("end_turn", 1), sse::message_stop()}));
    EXPECT_EQ(got, (Lines{"T(ok)", "Usage(0,1,0)", "Done(complete)"}));
    EXPECT_EQ(logs.with_message("anthropic: refusing content block at pathological index 300 (>= 256)").size(), 2u);
}

// Feeds single lines to look at the parser's state between them, which the whole-body helper
// cannot show.
TEST(AnthropicStream, FinishSeenOnlyAfterAStopReason) {
    StreamParser parser("anthropic");
    Events out;
    // A message_delta without a stop_reason is not an ending, even though the event type is the
    // one that normally carries it.
    parser.feed_line("data: " + std::string(R"({"type":"message_delta","delta":{"stop_sequence":null}})"), out);
    EXPECT_FALSE(parser.finish_seen());
    parser.feed_line("data: " + std::string(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"), out);
    EXPECT_TRUE(parser.finish_seen());
    // A stop reason alone does not finish the stream: no message_stop has been fed, so
    // finish_seen() and finished() differ here.
    EXPECT_FALSE(parser.finished());
}

}  // namespace
}  // namespace quorvel::capabilities::provider::anthropic
