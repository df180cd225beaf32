// Anthropic messages event-stream pieces for the scripted model server.
#include "peers/anthropic_sse.hpp"

namespace quorvel::test_peers::anthropic_sse {
namespace {

// Builds the text of Anthropic messages stream events by splicing arguments into raw JSON
// literals, so that a test can script a model's answer piece by piece. The piece builders all go
// through event() for the framing; the transcripts list pieces in stream order, and reply() hands
// such a list to the scripted server. A block's start, deltas and stop are tied together only by
// their index, which callers must keep equal. quoted() escapes just the double quote and the
// backslash, so text passed in must hold no raw newline or other control character.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // The backslash goes in ahead of the character it protects: a"b comes out as "a\"b" with
        // its outer quotes.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string idx(std::uint64_t index) { return std::to_string(index); }

}  // namespace

// The payload must be a single line, since a newline inside it would end the data field early. The
// builders also repeat the type inside the payload, and the two have to agree.
std::string event(const std::string& type, const std::string& payload) {
    return "event: " + type + "\ndata: " + payload + "\n\n";
}

// The cache counts are taken in the opposite order to the one they are written in:
// message_start("msg_01", 100, 20, 5) yields 5 creation tokens and 20 read tokens. All three
// counts are plain integers, so a swapped call still compiles.
std::string message_start(const std::string& id, std::uint64_t input, std::uint64_t cache_read,
                          std::uint64_t cache_creation) {
    return event("message_start",
                 R"({"type":"message_start","message":{"id":)" + quoted(id) +
                     R"(,"type":"message","role":"assistant","content":[],"model":"claude-test","stop_reason":null,)"
                     R"("usage":{"input_tokens":)" + std::to_string(input) +
                     R"(,"cache_creation_input_tokens":)" + std::to_string(cache_creation) +
                     R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) + R"(,"output_tokens":1}}})");
}

// This payload has a space after the colon, unlike the other pieces, so a reader has to parse the
// JSON rather than match its text.
std::string ping() { return event("ping", R"({"type": "ping"})"); }

std::string text_start(std::uint64_t index) {
    return event("content_block_start",
                 R"({"type":"content_block_start","index":)" + idx(index) + R"(,"content_block":{"type":"text","text":""}})");
}

std::string text_delta(std::uint64_t index, const std::string& text) {
    return event("content_block_delta", R"({"type":"content_block_delta","index":)" + idx(index) +
                                            R"(,"delta":{"type":"text_delta","text":)" + quoted(text) + "}}");
}

// Both fields open empty; thinking_delta() fills the first and signature_delta() the second, under
// the same index.
std::string thinking_start(std::uint64_t index) {
    return event("content_block_start", R"({"type":"content_block_start","index":)" + idx(index) +
                                            R"(,"content_block":{"type":"thinking","thinking":"","signature":""}})");
}

std::string thinking_delta(std::uint64_t index, const std::string& text) {
    return event("content_block_delta", R"({"type":"content_block_delta","index":)" + idx(index) +
                                            R"(,"delta":{"type":"thinking_delta","thinking":)" + quoted(text) + "}}");
}

std::string signature_delta(std::uint64_t index, const std::string& signature) {
    return event("content_block_delta", R"({"type":"content_block_delta","index":)" + idx(index) +
                                            R"(,"delta":{"type":"signature_delta","signature":)" + quoted(signature) +
                                            "}}");
}

// The whole data string travels in the start event, so no delta follows, but the block still needs
// its block_stop().
std::string redacted_thinking(std::uint64_t index, const std::string& data) {
    return event("content_block_start", R"({"type":"content_block_start","index":)" + idx(index) +
                                            R"(,"content_block":{"type":"redacted_thinking","data":)" + quoted(data) +
                                            "}}");
}

// The input is an empty object here; the real arguments come later as text through input_delta().
std::string tool_start(std::uint64_t index, const std::string& id, const std::string& name) {
    return event("content_block_start", R"({"type":"content_block_start","index":)" + idx(index) +
                                            R"(,"content_block":{"type":"tool_use","id":)" + quoted(id) +
                                            R"(,"name":)" + quoted(name) + R"(,"input":{}}})");
}

// A fragment need not be valid JSON by itself. It is sent as an escaped string, and the reader
// joins the fragments before parsing them.
std::string input_delta(std::uint64_t index, const std::string& partial_json) {
    return event("content_block_delta", R"({"type":"content_block_delta","index":)" + idx(index) +
                                            R"(,"delta":{"type":"input_json_delta","partial_json":)" +
                                            quoted(partial_json) + "}}");
}

std::string block_stop(std::uint64_t index) {
    return event("content_block_stop", R"({"type":"content_block_stop","index":)" + idx(index) + "}");
}

std::string message_delta(const std::string& stop_reason, std::uint64_t output_tokens) {
    return event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":)" + quoted(stop_reason) +
                                      R"(,"stop_sequence":null},"usage":{"output_tokens":)" +
                                      std::to_string(output_tokens) + "}}");
}

std::string message_stop() { return event("message_stop", R"({"type":"message_stop"})"); }

std::string error(const std::string& type, const std::string& message) {
    return event("error", R"({"type":"error","error":{"type":)" + quoted(type) + R"(,"message":)" + quoted(message) +
                              "}}");
}

std::vector<std::string> tool_turn_transcript() {
    // Blocks 0 to 3 each close before the next one opens. The argument fragments of block 3 join
    // to {"command": "ls -la"}; the first is empty, so a reader must accept a delta that adds
    // nothing.
    return {message_start("msg_01", 100, 20, 5),
            ping(),
            thinking_start(0),
            thinking_delta(0, "Let me "),
            thinking_delta(0, "list files."),
            signature_delta(0, "EqQBCkYIARgCKkB"),
            block_stop(0),
            redacted_thinking(1, "EmwKAhgBEgy3va"),
            block_stop(1),
            text_start(2),
            text_delta(2, "Listing."),
            block_stop(2),
            tool_start(3, "toolu_01A", "bash"),
            input_delta(3, ""),
            input_delta(3, "{\"comm"),
            input_delta(3, "and\": "),
            input_delta(3, "\"ls "),
            input_delta(3, "-la\"}"),
            block_stop(3),
            message_delta("tool_use", 50),
            message_stop()};
}

std::vector<std::string> text_transcript(const std::string& text) {
    // The text goes out whole in one delta, and the cache counts stay at their default of zero.
    return {message_start("msg_02", 10), text_start(0), text_delta(0, text), block_stop(0),
            message_delta("end_turn", 3), message_stop()};
}

ScriptedReply reply(std::vector<std::string> pieces) { return ScriptedReply::sse_raw(std::move(pieces)); }

}  // namespace quorvel::test_peers::anthropic_sse
