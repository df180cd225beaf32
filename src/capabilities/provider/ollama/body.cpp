// Building the Ollama chat body: messages, sampling options, thinking and tools.
#include "capabilities/provider/ollama/body.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/provider/output_budget.hpp"
#include "capabilities/provider/message_convert.hpp"

namespace quorvel::capabilities::provider::ollama {
namespace {

using Json = nlohmann::ordered_json;
using kernel::Role;

// Builds the JSON body of a chat request. build_body walks the messages in order: system texts go
// through push_system_message, so neighbouring ones merge, and the others are translated one at a
// time by message_of. Sampling options, thinking and tools follow. message_of gives an empty
// object for a system message, so its caller has to take those out first.
Json message_of(const Settings& s, const kernel::Message& m) {
    Json out = Json::object();
    switch (m.role) {
        case Role::System: break;
        case Role::User: {
            out = Json{{"role", "user"}, {"content", m.text}};
            Json images = Json::array();
            // Without image support the images are dropped and the text is still sent; the images
            // key is left out when the list is empty.
            if (s.supports_images)
                for (const auto& image : m.images)
                    if (!image.data.empty()) images.push_back(image.data);
            if (!images.empty()) out["images"] = std::move(images);
            break;
        }
        case Role::Assistant: {
            out = Json{{"role", "assistant"}, {"content", m.text}};
            if (!m.tool_calls.empty()) {
                Json calls = Json::array();
                // The arguments travel as a JSON object, not as text; a call whose text does not
                // parse to an object is sent with {}.
                for (const auto& call : m.tool_calls)
                    calls.push_back(Json{{"function", Json{{"name", call.name}, {"arguments", arguments_object(call.arguments)}}}});
                out["tool_calls"] = std::move(calls);
            }
            break;
        }
        case Role::Tool: out = Json{{"role", "tool"}, {"content", m.text}}; break;
    }
    return out;
}

// Ollama refuses the two efforts above "high"; they ask for its strongest thinking.
std::string think_word(kernel::ReasoningEffort effort) {
    using kernel::ReasoningEffort;
    if (effort == ReasoningEffort::XHigh || effort == ReasoningEffort::Max) return "high";
    return std::string(kernel::effort_word(effort));
}

}  // namespace

Json build_body(const Settings& s, const std::vector<kernel::Message>& messages,
                const std::vector<kernel::ToolDef>& tools, const RequestOptions& options) {
    Json body = Json::object();
    body["model"] = s.model;
    Json wire = Json::array();
    for (const auto& m : messages) {
        if (m.role == Role::System)
            push_system_message(wire, m.text);
        else
            wire.push_back(message_of(s, m));
    }
    body["messages"] = std::move(wire);
    body["stream"] = true;
    Json opts = Json::object();
    // Goes through float_number so that 0.7f is written as 0.7 and not with the digits of its
    // widened value.
    if (options.temperature) opts["temperature"] = float_number(*options.temperature);
    // Always present, with a default derived from the context window when the caller sets no
    // limit.
    opts["num_predict"] = options.max_tokens.value_or(default_max_tokens(s.context_window));
    if (s.num_ctx) opts["num_ctx"] = *s.num_ctx;
    body["options"] = std::move(opts);
    // An effort given with the request wins over the thinking setting; with neither, the key is
    // absent.
    if (options.reasoning_effort)
        body["think"] = think_word(*options.reasoning_effort);
    else if (s.thinking)
        body["think"] = true;
    if (!tools.empty()) {
        Json list = Json::array();
        for (const auto& t : tools) {
            // A schema that fails to parse becomes {}, so the tool is still listed under its name
            // and description.
            auto schema = json::parse(t.parameters);
            list.push_back(Json{{"type", "function"},
                                {"function", Json{{"name", t.name}, {"description", t.description},
                                                  {"parameters", schema ? std::move(*schema) : Json::object()}}}});
        }
        body["tools"] = std::move(list);
    }
    return body;
}

}  // namespace quorvel::capabilities::provider::ollama
