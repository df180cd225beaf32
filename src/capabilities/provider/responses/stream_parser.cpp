// Turning Responses server-sent events into stream events.
#include "capabilities/provider/responses/stream_parser.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/message_convert.hpp"
#include "capabilities/provider/responses/settings.hpp"

namespace quorvel::capabilities::provider::responses {
namespace {

namespace ev = kernel::provider::event;
using Json = nlohmann::ordered_json;

// Tests the path before reading it, because at() throws on a missing one. The result points into
// data and is valid only as long as data is.
const Json* json_at(const Json& data, const char* pointer) {
    const Json::json_pointer p(pointer);
    return data.contains(p) ? &data.at(p) : nullptr;
}

// A value of another type, null included, counts as missing, while an empty string is returned as
// a value. Callers that must ignore empty text check for it themselves.
std::optional<std::string> string_at(const Json& data, const char* pointer) {
    const Json* v = json_at(data, pointer);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Missing, negative, fractional or non-numeric values all read as 0, so an event without an
// output_index is taken to mean slot 0.
std::uint64_t unsigned_at(const Json& data, const char* pointer) {
    const Json* v = json_at(data, pointer);
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

std::uint32_t count_at(const Json& data, const char* pointer) {
    // Clamps before narrowing: 4294967296 becomes 4294967295, where a plain cast would wrap to 0.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(unsigned_at(data, pointer), std::numeric_limits<std::uint32_t>::max()));
}

void warn(std::string message) {
    detail::log_record({detail::LogLevel::warn, std::string(kLogTarget), std::move(message), {}});
}

ProviderError stream_error(std::string message, std::string code = {}) {
    ProviderError e;
    e.message = std::move(message);
    e.code = std::move(code);
    return e;
}

}  // namespace

// Handles one line at a time. An event line only stores its name; the next data line with a
// payload uses that name and passes the parsed JSON to record. Other lines are ignored, and so is
// everything after the stream has finished.
void StreamParser::feed_line(std::string_view line, Events& out) {
    if (finished_) return;
    if (line.starts_with("event:")) {
        pending_event_ = std::string(detail::trim(line.substr(6)));
        return;
    }
    if (!line.starts_with("data:")) return;
    const std::string_view payload = detail::trim(line.substr(5));
    if (payload.empty()) return;
    const std::string name = pending_event_.value_or("");
    // Cleared before parsing, so a name serves one payload even when that payload is malformed and
    // cannot leak to the next.
    pending_event_.reset();
    const std::optional<Json> data = parse_peer_json(payload);
    if (!data) {
        // A payload that does not parse is reported but does not end the stream; later lines are
        // still read.
        out.push_back(ev::Malformed{});
        return;
    }
    record(name, *data, out);
}

void StreamParser::record(const std::string& name, const Json& data, Events& out) {
    // An "error" member that is null does not count as an error. The order of tests matters, since
    // indexing a const object by a missing key is not allowed.
    const bool error_member = data.is_object() && data.contains("error") && !data["error"].is_null();
    if (name == "error" || error_member) {
        in_band_error(data, out);
        return;
    }
    if (name == "response.created") {
        // The id and the model are each sent once per parser. An empty value leaves the flag
        // unset, so a later event can still supply it.
        if (!id_sent_)
            if (auto id = string_at(data, "/response/id"); id && !id->empty()) {
                out.push_back(ev::ResponseId{std::move(*id)});
                id_sent_ = true;
            }
        if (!model_sent_)
            if (auto model = string_at(data, "/response/model"); model && !model->empty()) {
                out.push_back(ev::ResponseModel{std::move(*model)});
                model_sent_ = true;
            }
    } else if (name == "response.output_item.added") {
        item_added(data, out);
    } else if (name == "response.output_text.delta") {
        if (auto delta = string_at(data, "/delta"); delta && !delta->empty()) out.push_back(ev::Text{std::move(*delta)});
    } else if (name == "response.reasoning_summary_text.delta" || name == "response.reasoning_text.delta") {
        if (auto delta = string_at(data, "/delta"); delta && !delta->empty())
            out.push_back(ev::Reasoning{std::move(*delta)});
    } else if (name == "response.function_call_arguments.delta") {
        const std::uint64_t i = unsigned_at(data, "/output_index");
        if (!ensure_tool_slot(i)) return;
        if (auto delta = string_at(data, "/delta")) {
            // The fragment is stored before it is moved into the event below. The slot builds the
            // final call, while the delta event only shows progress.
            slots_[i].arguments += *delta;
            if (!delta->empty()) out.push_back(ev::ToolCallDelta{std::move(*delta), std::nullopt, std::nullopt, i});
        }
    } else if (name == "response.function_call_arguments.done") {
        const std::uint64_t i = unsigned_at(data, "/output_index");
        if (!ensure_tool_slot(i)) return;
        // The full text replaces the collected fragments and is not appended. Fragments {"a" and
        // :1} followed by a done text of {"a":1} leave {"a":1} once.
        if (auto arguments = string_at(data, "/arguments")) slots_[i].arguments = std::move(*arguments);
    } else if (name == "response.output_item.done") {
        item_done(data);
    } else if (name == "response.completed") {
        completed(data, out);
    } else if (name == "response.failed" || name == "response.incomplete") {
        // If the response carries no status, the event name takes its place in the message. Tool
        // calls gathered so far are dropped, not emitted.
        const std::string status = string_at(data, "/response/status").value_or(name);
        out.push_back(ev::Error{stream_error("responses stream ended with status `" + status + "`")});
        slots_.clear();
        finished_ = true;
    }
}

// Opens the slot of a function call and announces its id and name, so that argument deltas with
// the same index can be matched to it. Message and reasoning items need nothing here because their
// text comes in separate delta events.
void StreamParser::item_added(const Json& data, Events& out) {
    const std::uint64_t i = unsigned_at(data, "/output_index");
    const std::string type = string_at(data, "/item/type").value_or("");
    if (type == "function_call") {
        if (!ensure_tool_slot(i)) return;
        ev::ToolCallDelta delta;
        delta.index = i;
        if (auto id = string_at(data, "/item/call_id")) {
            slots_[i].call_id = *id;
            delta.id = std::move(*id);
        }
        if (auto name = string_at(data, "/item/name")) {
            slots_[i].name = *name;
            delta.name = std::move(*name);
        }
        out.push_back(std::move(delta));
    } else if (!type.empty() && type != "message" && type != "reasoning") {
        warn("responses: unsupported server-side output item type `" + type + "` ignored");
    }
}

// Writes the final values into the slot without emitting anything. An empty id or name does not
// erase one received earlier, but an arguments string replaces the old text even when it is empty.
void StreamParser::item_done(const Json& data) {
    const std::uint64_t i = unsigned_at(data, "/output_index");
    if (string_at(data, "/item/type").value_or("") != "function_call" || !ensure_tool_slot(i)) return;
    Slot& slot = slots_[i];
    if (auto id = string_at(data, "/item/call_id"); id && !id->empty()) slot.call_id = std::move(*id);
    if (auto name = string_at(data, "/item/name"); name && !name->empty()) slot.name = std::move(*name);
    if (auto arguments = string_at(data, "/item/arguments")) slot.arguments = std::move(*arguments);
}

void StreamParser::completed(const Json& data, Events& out) {
    bool truncated = false;
    if (const Json* response = json_at(data, "/response"); response && response->is_object()) {
        kernel::TokenUsage usage;
        // Absent counts read as 0, so a response object without usage still yields a usage event
        // of zeros. Without a response object, this call sets no usage.
        usage.prompt = count_at(*response, "/usage/input_tokens");
        usage.completion = count_at(*response, "/usage/output_tokens");
        usage.cached = count_at(*response, "/usage/input_tokens_details/cached_tokens");
        pending_usage_ = usage;
        // A completed event can still carry the status "incomplete", which ends the stream
        // normally but marks Done as truncated.
        truncated = string_at(*response, "/status").value_or("") == "incomplete";
    }
    completed_ = true;
    // Tool calls go out first, then usage, and Done comes last as the closing event.
    flush_tool_slots(out);
    if (pending_usage_) out.push_back(ev::Usage{*pending_usage_});
    out.push_back(ev::Done{truncated});
    finished_ = true;
}

void StreamParser::in_band_error(const Json& data, Events& out) {
    // Uses the error member when there is one; otherwise the payload itself is taken as the error
    // object.
    const Json* inner = data.is_object() ? json_at(data, "/error") : nullptr;
    const nlohmann::json object(inner ? *inner : data);
    const std::string text = openai_compat::error_object_text(object);
    ProviderError e;
    // A recognised content filter message gets its own wording; other errors keep the provider's
    // text behind a prefix.
    if (auto filter = openai_compat::content_filter_message(text))
        e.message = content_filter_text(*filter);
    else
        e.message = "provider error: " + text;
    e.http_status = openai_compat::error_status(object);
    e.code = openai_compat::error_code_text(object).value_or("");
    out.push_back(ev::Error{std::move(e)});
    slots_.clear();
    finished_ = true;
}

// Must succeed before slots_ is indexed. Growing the vector can move its elements, so a Slot
// reference should be taken after this call, as item_done does.
bool StreamParser::ensure_tool_slot(std::uint64_t index) {
    // The index comes from the peer, so the limit keeps one large number from forcing a huge
    // allocation. It also keeps index + 1 from overflowing.
    if (index >= kMaxToolSlots) {
        warn("responses: refusing tool slot at pathological output_index " + std::to_string(index) + " (>= " +
             std::to_string(kMaxToolSlots) + ")");
        return false;
    }
    if (slots_.size() <= index) slots_.resize(index + 1);
    return true;
}

void StreamParser::flush_tool_slots(Events& out) {
    for (auto& slot : slots_) {
        // Indexes count all output items, so messages and reasoning leave blank slots. A single
        // function call at index 2 creates three slots, and only the third becomes a ToolCall.
        if (slot.call_id.empty() && slot.name.empty() && slot.arguments.empty()) continue;
        std::string arguments = detail::trim(slot.arguments).empty() ? std::string("{}") : std::move(slot.arguments);
        out.push_back(ev::ToolCall{std::move(slot.call_id), std::move(slot.name), std::move(arguments)});
    }
    slots_.clear();
}

// Does nothing after a normal completion or an earlier error, so the stream gets one closing
// event.
void StreamParser::end_of_body(Events& out) {
    if (finished_) return;
    // Without response.completed the answer is cut: what arrived stays shown, but a half-built
    // tool call is never handed on as if the model had finished it.
    finished_ = true;
    slots_.clear();
    out.push_back(ev::Error{stream_error(std::string(kStreamInterruptedMessage), "stream_transport_interrupted")});
}

// Ends the stream for a cause found outside the parser, with the caller's code and message.
// Unfinished tool calls are dropped, and a failure after the stream has finished adds no second
// ending.
void StreamParser::fail(std::string code, std::string message, Events& out) {
    if (finished_) return;
    finished_ = true;
    slots_.clear();
    out.push_back(ev::Error{stream_error(std::move(message), std::move(code))});
}

}  // namespace quorvel::capabilities::provider::responses
