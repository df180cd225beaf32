// Chat-completions event-stream pieces for the scripted model server.
#include "peers/chat_sse.hpp"

namespace quorvel::test_peers::chat_sse {
namespace {

// Builds chat-completions stream events by joining JSON strings. The choice-bearing pieces pass
// through chunk() and then data(), which adds the framing; usage and errors go straight to data(),
// while the end marker and the keep-alive are fixed text. quote() turns text into a JSON string,
// escaping newlines, so a payload built from it stays on one line.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// Both delta and finish_reason are inserted as raw JSON, which lets the default be a bare null; a
// real reason must arrive already quoted, as finish() does. The model name is inserted without
// escaping.
std::string chunk(const std::string& delta, const std::string& finish_reason = "null",
                  const std::string& model = "test-model") {
    return data("{\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"" + model +
                "\",\"choices\":[{\"index\":0,\"delta\":" + delta + ",\"logprobs\":null,\"finish_reason\":" +
                finish_reason + "}]}");
}

}  // namespace

std::string data(const std::string& payload) { return "data: " + payload + "\n\n"; }

std::string content(const std::string& text, const std::string& model) {
    return chunk("{\"role\":\"assistant\",\"content\":" + quote(text) + "}", "null", model);
}

std::string reasoning_content(const std::string& text) {
    return chunk("{\"content\":null,\"reasoning_content\":" + quote(text) + "}");
}

std::string tool_fragment(std::optional<std::uint64_t> index, std::optional<std::string> id,
                          std::optional<std::string> name, const std::string& arguments) {
    std::string call = "{";
    if (index) call += "\"index\":" + std::to_string(*index) + ",";
    // The type travels with the id, so a fragment that only continues a call has neither. With
    // index 1 and arguments ls the call is {"index":1,"function":{"arguments":"ls"}}.
    if (id) call += "\"id\":" + quote(*id) + ",\"type\":\"function\",";
    call += "\"function\":{";
    if (name) call += "\"name\":" + quote(*name) + ",";
    call += "\"arguments\":" + quote(arguments) + "}}";
    return chunk("{\"tool_calls\":[" + call + "]}");
}

std::string finish(const std::string& reason) { return chunk("{}", quote(reason)); }

std::string usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached) {
    // Cached tokens are part of the prompt count and are not added again: 120 prompt, 30
    // completion and 64 cached give a total of 150.
    return data("{\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"model\":\"test-model\",\"choices\":[],"
                "\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) + ",\"completion_tokens\":" +
                std::to_string(completion) + ",\"total_tokens\":" + std::to_string(prompt + completion) +
                ",\"prompt_tokens_details\":{\"cached_tokens\":" + std::to_string(cached) + "}}}");
}

// The code is raw JSON: a caller wanting a string must include the quotes, and may pass a number
// or null instead.
std::string error_object(const std::string& message, const std::string& code) {
    return data("{\"error\":{\"message\":" + quote(message) + ",\"type\":\"server_error\",\"code\":" + code + "}}");
}

// The marker is not JSON, so a reader must recognise it before parsing the data.
std::string done() { return "data: [DONE]\n\n"; }

// A line that starts with a colon is an event-stream comment and carries no data.
std::string keep_alive() { return ": keep-alive\n\n"; }

std::vector<std::string> tool_calls_transcript() {
    std::vector<std::string> out;
    out.push_back(content("Checking."));
    const std::string first = "{\"path\": \"src/main.cpp\", \"limit\": 40}";
    const std::string second = "{\"command\": \"ls -la\"}";
    out.push_back(tool_fragment(0, "call_a", "read_file", ""));
    // The 37 bytes go out as seven fragments of five and a last one of two, because substr stops
    // at the end of the string.
    for (std::size_t i = 0; i < first.size(); i += 5) out.push_back(tool_fragment(0, std::nullopt, std::nullopt, first.substr(i, 5)));
    out.push_back(tool_fragment(1, "call_b", "bash", ""));
    for (std::size_t i = 0; i < second.size(); i += 3) out.push_back(tool_fragment(1, std::nullopt, std::nullopt, second.substr(i, 3)));
    out.push_back(keep_alive());
    out.push_back(finish("tool_calls"));
    out.push_back(usage(120, 30, 64));
    out.push_back(done());
    return out;
}

std::vector<std::string> with_crlf(std::vector<std::string> pieces) {
    for (auto& p : pieces) {
        std::string out;
        for (char c : p) {
            // Only real newline bytes change. A newline inside quoted text is already a backslash
            // and an n, so the JSON content stays the same and just the framing differs.
            if (c == '\n') out += '\r';
            out += c;
        }
        p = std::move(out);
    }
    return pieces;
}

ScriptedReply reply(std::vector<std::string> pieces) { return ScriptedReply::sse_raw(std::move(pieces)); }

}  // namespace quorvel::test_peers::chat_sse
