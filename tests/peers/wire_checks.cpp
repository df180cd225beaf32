// Request-body checks of the scripted model service, in the real services' terms.
#include "peers/wire_checks.hpp"

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::test_peers {
namespace {

using Json = nlohmann::json;

// `param` names the offending field in the request, so a test can tell from the reply which
// message or item was refused.
ScriptedReply openai_style_refusal(const std::string& message, const std::string& param) {
    Json error = {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", "invalid_value"}}}};
    return ScriptedReply::json(400, error.dump());
}

ScriptedReply anthropic_refusal(const std::string& message) {
    Json error = {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}};
    return ScriptedReply::json(400, error.dump());
}

// Gives an empty string for a missing key, for a value that isn't a string and for a JSON value
// that isn't an object, so callers need no type checks of their own.
std::string text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Walks the messages in order and collects call ids, so a tool message can refer to a call from
// any earlier message. With a user message at 0 and a tool message at 1 that answers an unknown
// id, the refusal names "messages.[1].role".
std::optional<ScriptedReply> chat_check(const Json& body) {
    if (!body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
    std::set<std::string> calls;
    const Json& messages = body["messages"];
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json& m = messages[i];
        if (!m.is_object()) continue;
        if (auto tc = m.find("tool_calls"); tc != m.end() && tc->is_array())
            for (const Json& call : *tc)
                if (call.is_object()) calls.insert(text_of(call, "id"));
        if (text_of(m, "role") == "tool" && !calls.count(text_of(m, "tool_call_id")))
            return openai_style_refusal("Invalid parameter: messages with role 'tool' must be a response to a preceeding "
                                        "message with 'tool_calls'.",
                                        "messages.[" + std::to_string(i) + "].role");
    }
    return std::nullopt;
}

// Checks ids and call order in one pass over the input items. A function_call has to come before
// its output; the reverse order is refused because the set does not hold the call id yet.
std::optional<ScriptedReply> responses_check(const Json& body) {
    if (!body.contains("input") || !body["input"].is_array()) return std::nullopt;
    std::set<std::string> calls;
    const Json& input = body["input"];
    for (std::size_t i = 0; i < input.size(); ++i) {
        const Json& item = input[i];
        if (!item.is_object()) continue;
        // Applies to items of every type, but just when an id is present; an item without one
        // passes.
        if (auto id = item.find("id"); id != item.end()) {
            // A non-string id is shown as its JSON text, so the number 7 appears as '7' in the
            // message.
            const std::string shown = id->is_string() ? id->get<std::string>() : id->dump();
            if (!id->is_string() || !shown.starts_with("fc"))
                return openai_style_refusal("Invalid 'input[" + std::to_string(i) + "].id': '" + shown +
                                                "'. Expected an ID that begins with 'fc'.",
                                            "input[" + std::to_string(i) + "].id");
        }
        const std::string type = text_of(item, "type");
        if (type == "function_call") calls.insert(text_of(item, "call_id"));
        if (type == "function_call_output" && !calls.count(text_of(item, "call_id")))
            return openai_style_refusal("No tool call found for function call output with call_id " +
                                            text_of(item, "call_id") + ".",
                                        "input");
    }
    return std::nullopt;
}

// Stricter than chat_check(): a tool result has to answer a call in the message directly before
// it. A tool_use "t1" in message 1 may be answered in message 2; as the first block of message 3
// it is refused at "messages.3.content.0".
std::optional<ScriptedReply> anthropic_check(const Json& body) {
    if (!body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
    const Json& messages = body["messages"];
    std::set<std::string> previous_calls;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json& m = messages[i];
        std::set<std::string> calls;
        auto content = m.is_object() ? m.find("content") : m.end();
        if (m.is_object() && content != m.end() && content->is_array()) {
            for (std::size_t j = 0; j < content->size(); ++j) {
                const Json& block = (*content)[j];
                const std::string at = "messages." + std::to_string(i) + ".content." + std::to_string(j);
                const std::string type = text_of(block, "type");
                // An empty signature is treated like a missing one, since text_of() returns the
                // same for both.
                if (type == "thinking" && text_of(block, "signature").empty())
                    return anthropic_refusal(at + ".thinking.signature: Field required");
                if (type == "redacted_thinking" && text_of(block, "data").empty())
                    return anthropic_refusal(at + ".redacted_thinking.data: Field required");
                // Goes into this message's own set, so a result cannot match a call within the
                // same message.
                if (type == "tool_use") calls.insert(text_of(block, "id"));
                if (type == "tool_result" && !previous_calls.count(text_of(block, "tool_use_id")))
                    return anthropic_refusal(at + ": unexpected `tool_use_id` found in `tool_result` blocks: " +
                                             text_of(block, "tool_use_id") +
                                             ". Each `tool_result` block must have a corresponding `tool_use` block in "
                                             "the previous message.");
            }
        }
        // Runs for plain-text messages too, so one of those between call and result clears the
        // known ids.
        previous_calls = std::move(calls);
    }
    return std::nullopt;
}

}  // namespace

// Picks the check by the end of the target, so any prefix before it is accepted. An empty result
// means no objection, and the server goes on to its scripted replies; other targets and bodies
// that are not JSON objects get that result as well.
std::optional<ScriptedReply> wire_refusal(const RecordedRequest& request) {
    const std::string_view target = request.target;
    const bool chat = target.ends_with("/chat/completions");
    const bool responses = target.ends_with("/responses");
    const bool messages = target.ends_with("/messages");
    if (!chat && !responses && !messages) return std::nullopt;
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // leaves through the next line.
    const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return std::nullopt;
    if (chat) return chat_check(body);
    if (responses) return responses_check(body);
    return anthropic_check(body);
}

}  // namespace quorvel::test_peers
