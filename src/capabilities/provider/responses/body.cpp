// Building the Responses request body from the engine's conversation.
#include "capabilities/provider/responses/body.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/message_convert.hpp"
#include "capabilities/provider/openai_chat/chat_body.hpp"

namespace quorvel::capabilities::provider::responses {
namespace {

using Json = nlohmann::ordered_json;
using kernel::Role;

// An assistant text of one middle dot stands for "no text" in stored history.
constexpr std::string_view kPlaceholderText = "\u00B7";

// Builds one typed text part, for example {"type":"input_text","text":"hi"}. User text uses
// input_text and assistant text uses output_text.
Json content_part(const char* type, const std::string& text) {
    Json part = Json::object();
    part["type"] = type;
    part["text"] = text;
    return part;
}

Json message_item(const char* role, Json content) {
    Json item = Json::object();
    item["type"] = "message";
    item["role"] = role;
    item["content"] = std::move(content);
    return item;
}

// Images are sent only when the settings accept them; otherwise they are dropped and the text goes
// alone. An image message with empty text gets no text part, while a message without usable images
// always gets one, even if empty, so content is never an empty array.
Json user_item(const Settings& s, const kernel::Message& m) {
    Json content = Json::array();
    if (s.accepts_images && !m.images.empty()) {
        if (!m.text.empty()) content.push_back(content_part("input_text", m.text));
        for (const auto& image : m.images) {
            Json part = Json::object();
            part["type"] = "input_image";
            // The image data is inserted as it is, so it must already be base64. Type image/png
            // with data AAAA gives data:image/png;base64,AAAA.
            part["image_url"] = "data:" + image.media_type + ";base64," + image.data;
            content.push_back(std::move(part));
        }
    } else {
        content.push_back(content_part("input_text", m.text));
    }
    return message_item("user", std::move(content));
}

// One stored assistant message can become several items: its text first, then one function_call
// per tool call in stored order. Empty or placeholder text adds no message item, so a message with
// neither text nor calls adds nothing.
void append_assistant_items(const kernel::Message& m, Json& input) {
    if (!m.text.empty() && m.text != kPlaceholderText)
        input.push_back(message_item("assistant", Json::array({content_part("output_text", m.text)})));
    for (const auto& call : m.tool_calls) {
        // The call id goes only as `call_id`: the service reads `id` as its own item id ("fc_…")
        // and refuses anything else there.
        Json item = Json::object();
        item["type"] = "function_call";
        item["call_id"] = call.id;
        item["name"] = call.name;
        item["arguments"] = input_arguments(call);
        input.push_back(std::move(item));
    }
}

// The call_id ties this output to the function_call item with the same id, so both must come from
// the same stored value. A missing id is sent as an empty string.
Json tool_output_item(const kernel::Message& m) {
    Json item = Json::object();
    item["type"] = "function_call_output";
    item["call_id"] = m.tool_call_id.value_or("");
    item["output"] = m.text;
    return item;
}

Json tool_item(const kernel::ToolDef& tool) {
    Json item = Json::object();
    item["type"] = "function";
    item["name"] = tool.name;
    item["description"] = tool.description;
    item["parameters"] = openai_compat::tool_parameters(tool);
    return item;
}

}  // namespace

std::string input_arguments(const kernel::ToolCall& call) {
    // Text of only whitespace counts as blank, so a call without arguments still sends a JSON
    // object.
    if (detail::trim(call.arguments).empty()) return "{}";
    return openai_compat::wire_arguments(call);
}

// Walks the messages twice: first to gather system texts into instructions, then to turn the rest
// into input items in conversation order. Optional members are left out when unset, leaving the
// service's own default in force.
Json build_body(const Settings& s, const std::vector<kernel::Message>& messages,
                const std::vector<kernel::ToolDef>& tools, const RequestOptions& options) {
    Json body = Json::object();
    body["model"] = s.model;
    body["store"] = false;
    body["stream"] = true;

    // A separate flag is kept because instructions may be empty after a first system message with
    // no text. Texts "A" and "B" join as "A", a blank line, then "B"; with no system message the
    // member is omitted.
    bool any_system = false;
    std::string instructions;
    for (const auto& m : messages) {
        if (m.role != Role::System) continue;
        if (any_system) instructions += "\n\n";
        instructions += m.text;
        any_system = true;
    }
    if (any_system) body["instructions"] = std::move(instructions);

    Json input = Json::array();
    for (const auto& m : messages) {
        switch (m.role) {
            // System text already went into instructions, so adding it here would send it twice.
            case Role::System: break;
            case Role::User: input.push_back(user_item(s, m)); break;
            case Role::Assistant: append_assistant_items(m, input); break;
            case Role::Tool: input.push_back(tool_output_item(m)); break;
        }
    }
    body["input"] = std::move(input);

    // The call's limit wins over the settings' limit, judged by presence and not by value. With
    // 500 in the call and 4000 in the settings, 500 is sent; with neither, the member is omitted.
    if (auto max = options.max_tokens ? options.max_tokens : s.max_output_tokens) body["max_output_tokens"] = *max;
    if (options.temperature) body["temperature"] = float_number(*options.temperature);
    using Kind = kernel::ToolChoice::Kind;
    // Auto adds no member. A specific tool is named by an object such as
    // {"type":"function","name":"search"}, while the other two kinds are plain strings.
    switch (options.tool_choice.kind) {
        case Kind::Auto: break;
        case Kind::Required: body["tool_choice"] = "required"; break;
        case Kind::None: body["tool_choice"] = "none"; break;
        case Kind::Specific: {
            Json choice = Json::object();
            choice["type"] = "function";
            choice["name"] = options.tool_choice.tool;
            body["tool_choice"] = std::move(choice);
            break;
        }
    }
    // Both the call and the settings must allow the effort. The presence of this member is also
    // what ResponsesProvider::effort_refusal checks to decide whether a round sent one.
    if (options.reasoning_effort && s.sends_reasoning_effort) {
        Json reasoning = Json::object();
        reasoning["effort"] = std::string(kernel::effort_word(*options.reasoning_effort));
        body["reasoning"] = std::move(reasoning);
    }
    if (!tools.empty()) {
        Json list = Json::array();
        for (const auto& tool : tools) list.push_back(tool_item(tool));
        body["tools"] = std::move(list);
    }
    return body;
}

}  // namespace quorvel::capabilities::provider::responses
