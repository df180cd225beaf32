// Chat-completions request bodies: key order, message mapping and reasoning history.
#include "capabilities/provider/openai_chat/chat_body.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/message_convert.hpp"
#include "capabilities/provider/openai_chat/settings.hpp"
#include "capabilities/tools/repair.hpp"

namespace quorvel::capabilities::provider::openai_compat {

using Json = nlohmann::ordered_json;
using kernel::Role;

// Builds the JSON body of a chat-completions request, along with the endpoint and the basic
// settings it goes with. build_body sets the top-level fields, build_messages maps the
// conversation by role, and helpers turn images, tool calls and tool schemas into their wire form.
// No state is kept between calls: whatever varies comes in through BodyInputs and the request's
// options. The JSON type keeps insertion order, so the order of assignments is the key order that
// is sent.
Settings new_settings(std::string api_key, std::string base_url, std::string model) {
    Settings s;
    s.api_key = std::move(api_key);
    s.base_url = std::move(base_url);
    s.model = std::move(model);
    return s;
}

std::string chat_endpoint(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    // A base ending in "/v1//" gives "/v1/chat/completions", with no doubled slash.
    return std::string(base_url) + "/chat/completions";
}

bool is_deepseek_v4_model(std::string_view model) {
    std::string name = detail::ascii_lower(detail::trim(model));
    // With this, "DeepSeek_V4 Pro" is tested as "deepseek-v4-pro"; the model name that is sent
    // stays as configured.
    for (char& c : name)
        if (c == '_' || c == ' ') c = '-';
    return reasoning::is_deepseek_v4_or_later(name);
}

std::string wire_arguments(const kernel::ToolCall& call) {
    if (json::parse(call.arguments)) return call.arguments;
    // The repaired text is parsed again before use because a repair may not succeed. The result is
    // therefore JSON text in every case.
    std::string repaired = tools::repair::repair_tool_arguments(call.name, call.arguments);
    if (json::parse(repaired)) return repaired;
    // Arguments such as "ls -la" that no repair turned into JSON are sent as {"input":"ls -la"},
    // so the model's original text is kept.
    Json wrapped = Json::object();
    wrapped["input"] = call.arguments;
    return json::dump_compact(wrapped);
}

Json tool_parameters(const kernel::ToolDef& tool) {
    auto parsed = json::parse(tool.parameters);
    Json parameters = parsed ? std::move(*parsed) : Json::object();
    // Runs on the empty fallback object too, so a tool with an unparsable schema gets the same
    // normalisation as the others.
    tools::repair::normalize_tool_schema(parameters);
    return parameters;
}

namespace {

// Content is a plain string unless the model takes images and the message has some; then it is an
// array of parts with the text first. Without vision support the images are dropped silently.
Json user_content(const BodyInputs& in, const kernel::Message& m) {
    if (!in.supports_vision || m.images.empty()) return m.text;
    Json parts = Json::array();
    if (!m.text.empty()) {
        Json part = Json::object();
        part["type"] = "text";
        part["text"] = m.text;
        parts.push_back(std::move(part));
    }
    for (const auto& image : m.images) {
        if (image.data.empty()) continue;
        const std::string media = image.media_type.empty() ? "application/octet-stream" : image.media_type;
        Json url = Json::object();
        // The data is inserted as it stands, so it must already be base64: type image/png with
        // data "AAAA" gives "data:image/png;base64,AAAA".
        url["url"] = "data:" + media + ";base64," + image.data;
        Json part = Json::object();
        part["type"] = "image_url";
        part["image_url"] = std::move(url);
        parts.push_back(std::move(part));
    }
    // Reached with no parts when the text is empty and no image has data; the empty string is then
    // sent instead of an empty array.
    if (parts.empty()) return m.text;
    return parts;
}

Json assistant_message(const BodyInputs& in, const kernel::Message& m) {
    Json out = Json::object();
    out["role"] = "assistant";
    out["content"] = m.text;
    if (!m.tool_calls.empty()) {
        Json calls = Json::array();
        for (const auto& call : m.tool_calls) {
            Json function = Json::object();
            function["name"] = call.name;
            function["arguments"] = wire_arguments(call);
            Json c = Json::object();
            c["id"] = call.id;
            c["type"] = "function";
            c["function"] = std::move(function);
            calls.push_back(std::move(c));
        }
        out["tool_calls"] = std::move(calls);
    }
    // Missing and empty reasoning are treated alike from here on.
    const std::string reasoning = m.reasoning.value_or("");
    switch (in.history) {
        case reasoning::ReasoningHistory::Include:
            // Include sends the field on every assistant message, with a middle dot standing in
            // when there is no reasoning.
            out["reasoning_content"] = reasoning.empty() ? std::string("\u00B7") : reasoning;
            break;
        case reasoning::ReasoningHistory::Preserve:
            // Preserve sends only reasoning that exists, under the field name the service uses.
            if (!reasoning.empty()) out[in.reasoning_field_is_plain ? "reasoning" : "reasoning_content"] = reasoning;
            break;
        case reasoning::ReasoningHistory::Exclude:
            break;
    }
    return out;
}

Json tool_json(const kernel::ToolDef& tool) {
    Json function = Json::object();
    function["name"] = tool.name;
    function["description"] = tool.description;
    function["parameters"] = tool_parameters(tool);
    Json out = Json::object();
    out["type"] = "function";
    out["function"] = std::move(function);
    return out;
}

}  // namespace

// Two passes put the system text first wherever it stood: user A, system S, user B is sent as S,
// A, B. The other messages keep their relative order.
Json build_messages(const BodyInputs& inputs, const std::vector<kernel::Message>& messages) {
    Json out = Json::array();
    for (const auto& m : messages)
        if (m.role == Role::System) push_system_message(out, m.text);
    for (const auto& m : messages) {
        switch (m.role) {
            case Role::System:
                break;
            case Role::User: {
                Json u = Json::object();
                u["role"] = "user";
                u["content"] = user_content(inputs, m);
                out.push_back(std::move(u));
                break;
            }
            case Role::Assistant:
                out.push_back(assistant_message(inputs, m));
                break;
            case Role::Tool: {
                // A tool result without a call id cannot be matched to a call, so it is left out.
                if (!m.tool_call_id || m.tool_call_id->empty()) break;
                Json t = Json::object();
                t["role"] = "tool";
                t["tool_call_id"] = *m.tool_call_id;
                t["content"] = m.text;
                out.push_back(std::move(t));
                break;
            }
        }
    }
    return out;
}

Json build_body(const BodyInputs& inputs, const std::vector<kernel::Message>& messages,
                const std::vector<kernel::ToolDef>& tools, const kernel::ChatOptions& options) {
    Json body = Json::object();
    body["model"] = inputs.model;
    body["messages"] = build_messages(inputs, messages);
    body["stream"] = true;
    Json stream_options = Json::object();
    // Asks the service to report token usage within the stream, which it otherwise need not do.
    stream_options["include_usage"] = true;
    body["stream_options"] = std::move(stream_options);
    // The request's own limit wins over the configured one; with neither, the key is omitted. The
    // test is for presence, not for a nonzero value.
    if (auto max = options.max_tokens ? options.max_tokens : inputs.max_tokens) body["max_tokens"] = *max;
    if (options.temperature) body["temperature"] = float_number(*options.temperature);
    // For these models tool_choice is never sent, whatever the options ask for.
    if (!is_deepseek_v4_model(inputs.model)) {
        using Kind = kernel::ToolChoice::Kind;
        switch (options.tool_choice.kind) {
            // Auto is expressed by leaving the key out.
            case Kind::Auto:
                break;
            case Kind::Required:
                body["tool_choice"] = "required";
                break;
            case Kind::None:
                body["tool_choice"] = "none";
                break;
            case Kind::Specific: {
                Json function = Json::object();
                function["name"] = options.tool_choice.tool;
                Json choice = Json::object();
                choice["type"] = "function";
                choice["function"] = std::move(function);
                body["tool_choice"] = std::move(choice);
                break;
            }
        }
    }
    // An effort asked of a model not marked as supporting it is dropped without an error.
    if (options.reasoning_effort && inputs.supports_reasoning_effort)
        body["reasoning_effort"] = std::string(kernel::effort_word(*options.reasoning_effort));
    // The object appears when at least one of the two settings is present, and holds only those
    // that are.
    if (inputs.thinking_type || inputs.thinking_keep) {
        Json thinking = Json::object();
        if (inputs.thinking_type) thinking["type"] = *inputs.thinking_type;
        if (inputs.thinking_keep) thinking["keep"] = *inputs.thinking_keep;
        body["thinking"] = std::move(thinking);
    }
    // With no tools the key is absent rather than an empty array.
    if (!tools.empty()) {
        Json list = Json::array();
        for (const auto& tool : tools) list.push_back(tool_json(tool));
        body["tools"] = std::move(list);
    }
    return body;
}

}  // namespace quorvel::capabilities::provider::openai_compat
