// JSON writing and reading of the conversation records.
#include "kernel/message_json.hpp"

#include "base/debug_quote.hpp"
#include "base/json.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::kernel {

using record::Json;
using record::ObjectReader;
using record::list_field;
using record::optional_value;

namespace {

// Converts conversation records to JSON and back. Writers build an object field by field and call
// one another for nested values; readers open the object through ObjectReader and hand the first
// error up through QV_TRY, so a partly filled record is not returned. The text functions at the
// end join these to compact output and strict parsing. The two directions share nothing but the
// key names, so a key changed in a writer must change in its reader as well.
template <typename T>
Json array_of(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace

// Uses role_name, which role_from_json also compares against, so the written and accepted names
// stay in step.
Json to_json(Role role) { return Json(std::string(role_name(role))); }

Json to_json(const ToolCall& call) {
    Json j = Json::object();
    j["id"] = call.id;
    j["name"] = call.name;
    // The arguments are written as the string they are held in, not expanded into nested JSON;
    // tool_call_from_json expects a string again.
    j["arguments"] = call.arguments;
    return j;
}

Json to_json(const ImageContent& image) {
    Json j = Json::object();
    j["media_type"] = image.media_type;
    j["data"] = image.data;
    return j;
}

Json to_json(const ReasoningBlock& block) {
    Json j = Json::object();
    j["text"] = block.text;
    j["opaque"] = optional_value(block.opaque);
    j["provider"] = optional_value(block.provider);
    return j;
}

Json to_json(const TokenUsage& usage) {
    Json j = Json::object();
    j["prompt"] = usage.prompt;
    j["completion"] = usage.completion;
    j["cached"] = usage.cached;
    return j;
}

Json to_json(const MessageMeta& meta) {
    Json j = Json::object();
    j["tokens"] = to_json(meta.tokens);
    j["elapsed_ms"] = meta.elapsed_ms;
    j["reasoning_elapsed_ms"] = meta.reasoning_elapsed_ms;
    j["ctx_window"] = meta.ctx_window;
    j["used_tokens"] = meta.used_tokens;
    // Goes through a helper for 32-bit floats, matched by `f32` in message_meta_from_json.
    j["utilization"] = record::f32_value(meta.utilization);
    j["round"] = meta.round;
    j["turn_id"] = meta.turn_id;
    j["request_id"] = meta.request_id;
    j["provider_response_id"] = optional_value(meta.provider_response_id);
    j["provider_model"] = optional_value(meta.provider_model);
    j["session_id"] = optional_value(meta.session_id);
    j["finish_reason"] = meta.finish_reason;
    return j;
}

Json to_json(const Message& m) {
    Json j = Json::object();
    j["role"] = to_json(m.role);
    j["text"] = m.text;
    j["tool_calls"] = array_of(m.tool_calls);
    j["tool_call_id"] = optional_value(m.tool_call_id);
    j["is_error"] = m.is_error;
    // Missing metadata is written as an explicit null, which message_from_json treats like an
    // absent key.
    j["meta"] = m.meta ? to_json(*m.meta) : Json(nullptr);
    j["synthetic"] = m.synthetic;
    // Unlike the other optional fields, this key is left out when unset, so ordinary messages do
    // not carry it.
    if (m.internal_origin) j["internal_origin"] = *m.internal_origin;
    j["reasoning"] = optional_value(m.reasoning);
    j["images"] = array_of(m.images);
    j["reasoning_blocks"] = array_of(m.reasoning_blocks);
    return j;
}

Json to_json(const SessionSnapshot& s) {
    Json j = Json::object();
    // Written as held in the snapshot; this function does not put in a current version of its own.
    j["version"] = s.version;
    j["messages"] = array_of(s.messages);
    j["cache_epoch"] = s.cache_epoch;
    j["turn_counter"] = s.turn_counter;
    j["request_counter"] = s.request_counter;
    return j;
}

// Accepts two forms of a role: a plain string such as "User", or an object with a single key whose
// value is null, such as {"User": null}. Other shapes give a type error, and an unfamiliar name
// gives an error listing the choices.
Result<Role> role_from_json(const Json& value) {
    std::string name;
    if (value.is_string()) {
        // Both forms end in `name`, so one comparison below serves them.
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return record::invalid_type("role", "enum Role");
    }
    // The match is exact, including case. A new role must be added to this list and to the
    // hand-written choices in the error message below.
    for (Role r : {Role::System, Role::User, Role::Assistant, Role::Tool}) {
        if (name == role_name(r)) return r;
    }
    return Error(ErrorKind::invalid_data, "unknown variant `" + shown_excerpt(name) +
                                              "`, expected one of `System`, `User`, "
                                              "`Assistant`, `Tool`");
}

// Reads the three strings that make up a call. The arguments are not parsed here, so malformed
// JSON inside them does not make the read fail.
Result<ToolCall> tool_call_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ToolCall"));
    ToolCall c;
    c.id = QV_TRY(r.string("id"));
    c.name = QV_TRY(r.string("name"));
    c.arguments = QV_TRY(r.string("arguments"));
    return c;
}

Result<ImageContent> image_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ImageContent"));
    ImageContent i;
    // Both fields are taken as plain strings; the image data is not decoded or compared with its
    // media type.
    i.media_type = QV_TRY(r.string("media_type"));
    i.data = QV_TRY(r.string("data"));
    return i;
}

Result<ReasoningBlock> reasoning_block_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ReasoningBlock"));
    ReasoningBlock b;
    b.text = QV_TRY(r.string("text"));
    // `opaque` and `provider` may be unset, while `text` is read without such an allowance.
    b.opaque = QV_TRY(r.opt_string("opaque"));
    b.provider = QV_TRY(r.opt_string("provider"));
    return b;
}

Result<TokenUsage> token_usage_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "TokenUsage"));
    TokenUsage u;
    u.prompt = QV_TRY(r.u32("prompt"));
    u.completion = QV_TRY(r.u32("completion"));
    u.cached = QV_TRY(r.u32("cached"));
    return u;
}

// Fields read through an `_or` call fall back to 0 or an empty string when absent, so metadata
// without them still loads. The others have no default.
Result<MessageMeta> message_meta_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "MessageMeta"));
    MessageMeta m;
    const Json* tokens = QV_TRY(r.required("tokens"));
    // The nested error is given the context `tokens`, so a bad count inside it can be told from a
    // field of the metadata itself.
    m.tokens = QV_TRY(std::move(token_usage_from_json(*tokens)).context("`tokens`"));
    m.elapsed_ms = QV_TRY(r.u64("elapsed_ms"));
    m.reasoning_elapsed_ms = QV_TRY(r.u64_or("reasoning_elapsed_ms", 0));
    m.ctx_window = QV_TRY(r.u32("ctx_window"));
    m.used_tokens = QV_TRY(r.u32("used_tokens"));
    m.utilization = QV_TRY(r.f32("utilization"));
    m.round = QV_TRY(r.u32("round"));
    m.turn_id = QV_TRY(r.u64_or("turn_id", 0));
    m.request_id = QV_TRY(r.u64_or("request_id", 0));
    m.provider_response_id = QV_TRY(r.opt_string("provider_response_id"));
    m.provider_model = QV_TRY(r.opt_string("provider_model"));
    m.session_id = QV_TRY(r.opt_string("session_id"));
    m.finish_reason = QV_TRY(r.string_or("finish_reason", ""));
    return m;
}

// Rebuilds a message from the fields to_json writes. Metadata, origin, reasoning and the call id
// may be unset, and `synthetic` defaults to false, but `is_error` has no default.
Result<Message> message_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "Message"));
    Message m;
    const Json* role = QV_TRY(r.required("role"));
    m.role = QV_TRY(role_from_json(*role));
    m.text = QV_TRY(r.string("text"));
    m.tool_calls = QV_TRY(list_field<ToolCall>(r, "tool_calls", true, tool_call_from_json));
    m.tool_call_id = QV_TRY(r.opt_string("tool_call_id"));
    m.is_error = QV_TRY(r.boolean("is_error"));
    // An absent key and a null both leave `meta` unset; another value must be readable metadata,
    // or the whole message fails.
    if (const Json* meta = r.find("meta"); meta && !meta->is_null()) {
        m.meta = QV_TRY(std::move(message_meta_from_json(*meta)).context("`meta`"));
    }
    m.synthetic = QV_TRY(r.boolean_or("synthetic", false));
    m.internal_origin = QV_TRY(r.opt_string("internal_origin"));
    m.reasoning = QV_TRY(r.opt_string("reasoning"));
    m.images = QV_TRY(list_field<ImageContent>(r, "images", false, image_from_json));
    m.reasoning_blocks =
        QV_TRY(list_field<ReasoningBlock>(r, "reasoning_blocks", false, reasoning_block_from_json));
    return m;
}

// Reads the message list through message_from_json and the three counters with a default of 0. The
// version is passed on as read, without deciding here which versions are usable.
Result<SessionSnapshot> snapshot_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "SessionSnapshot"));
    SessionSnapshot s;
    s.version = QV_TRY(r.u32("version"));
    s.messages = QV_TRY(list_field<Message>(r, "messages", true, message_from_json));
    s.cache_epoch = QV_TRY(r.u64_or("cache_epoch", 0));
    s.turn_counter = QV_TRY(r.u64_or("turn_counter", 0));
    s.request_counter = QV_TRY(r.u64_or("request_counter", 0));
    return s;
}

std::string to_json_text(const Message& message) {
    // Compact form, without indentation; parse_message reads it back.
    return json::dump_compact(to_json(message));
}
std::string to_json_text(const SessionSnapshot& snapshot) {
    return json::dump_compact(to_json(snapshot));
}

// Works in two steps that share one error path: text that is not acceptable JSON fails in
// parse_strict, and well-formed JSON of the wrong shape fails in message_from_json.
Result<Message> parse_message(std::string_view text) {
    auto value = QV_TRY(record::parse_strict(text));
    return message_from_json(value);
}

// Follows the same two steps as parse_message, for a whole snapshot.
Result<SessionSnapshot> parse_snapshot(std::string_view text) {
    auto value = QV_TRY(record::parse_strict(text));
    return snapshot_from_json(value);
}

}  // namespace quorvel::kernel
