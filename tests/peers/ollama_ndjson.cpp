// Ollama chat answer lines for the scripted model server.
#include "peers/ollama_ndjson.hpp"

namespace quorvel::test_peers::ollama_ndjson {
namespace {

// Builds Ollama chat answers as newline-delimited JSON, one complete object per line, for the
// scripted server. Answer lines start from the shared kHead prefix and add a message and a done
// flag; an error line stands alone. json_string() escapes quotes, backslashes and newlines, since
// a raw newline would split a line in two.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The prefix leaves its object open after a comma, so whoever uses it must add a member and the
// closing brace.
const char* kHead = R"({"model":"qwen3:8b","created_at":"2025-06-01T10:00:00.000Z",)";

}  // namespace

std::string content(const std::string& text, const std::string& thinking) {
    std::string message = R"({"role":"assistant","content":)" + json_string(text);
    // Empty thinking leaves the field out altogether instead of sending an empty string.
    if (!thinking.empty()) message += R"(,"thinking":)" + json_string(thinking);
    return std::string(kHead) + R"("message":)" + message + R"(},"done":false})" + "\n";
}

std::string tool_calls(const std::vector<std::string>& functions) {
    std::string calls;
    // The comma precedes every entry but the first, so two functions A and B give
    // {"function":A},{"function":B}.
    for (const auto& f : functions) calls += std::string(calls.empty() ? "" : ",") + R"({"function":)" + f + "}";
    return std::string(kHead) + R"("message":{"role":"assistant","content":"","tool_calls":[)" + calls +
           R"(]},"done":false})" + "\n";
}

std::string done(const std::string& reason, std::uint64_t prompt_eval_count, std::uint64_t eval_count) {
    return std::string(kHead) + R"("message":{"role":"assistant","content":""},"done_reason":)" + json_string(reason) +
           R"(,"done":true,"total_duration":123456,"prompt_eval_count":)" + std::to_string(prompt_eval_count) +
           R"(,"eval_count":)" + std::to_string(eval_count) + "}\n";
}

std::string error(const std::string& message) { return R"({"error":)" + json_string(message) + "}\n"; }

std::vector<std::string> tool_turn_transcript() {
    return {content("", "I should list."), content("Listing"), content("."),
            tool_calls({R"({"name":"bash","arguments":{"command":"ls -la"}})"}), done("stop", 42, 7)};
}

ScriptedReply reply(std::vector<std::string> lines) {
    // The reply is filled in by hand because its content type is NDJSON, not an event stream.
    ScriptedReply r;
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    r.chunks = std::move(lines);
    return r;
}

}  // namespace quorvel::test_peers::ollama_ndjson
