// Turning Anthropic messages events into stream events.
#include "capabilities/provider/anthropic/stream_parser.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "capabilities/provider/anthropic/errors.hpp"
#include "capabilities/provider/anthropic/settings.hpp"
#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/message_convert.hpp"

namespace quorvel::capabilities::provider::anthropic {
namespace {

namespace ev = kernel::provider::event;
using Json = nlohmann::ordered_json;

// Members are read leniently: missing or of another type counts as empty, 0 or absent.
const Json* member(const Json& object, const char* key) {
    // A non-object gives null instead of an exception, so the readers below can be chained on
    // malformed events.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Returns a reference into the given object, which must outlive it. The fallback is static for the
// same reason: a local one would be gone on return.
const Json& object_of(const Json& object, const char* key) {
    static const Json empty = Json::object();
    const Json* v = member(object, key);
    return v && v->is_object() ? *v : empty;
}

// Negative numbers, fractions and strings all read as absent, which callers can tell apart from a
// real 0.
std::optional<std::uint64_t> unsigned_of(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Token counts never wrap: a count beyond 32 bits reads as the largest one.
std::uint32_t saturated(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Added in 64 bits, where three 32-bit counts cannot overflow, and then clamped: 4294967295 + 1 +
// 0 stays 4294967295.
std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return saturated(std::uint64_t{a} + b + c);
}

ProviderError stream_error(std::string message, std::string code) {
    ProviderError e;
    e.message = std::move(message);
    e.code = std::move(code);
    return e;
}

}  // namespace

// The dialect is read from the member, since the parameter has been moved from by then.
StreamParser::StreamParser(std::string label)
    : label_(std::move(label)), deepseek_(label_.starts_with("deepseek-messages:")) {}

// Finds the slot for a block, growing the list as needed: index 5 on an empty list makes six
// slots. The index comes from the stream, so the limit keeps one event from forcing a huge
// allocation. The pointer holds only until the list next grows.
StreamParser::Slot* StreamParser::slot(std::uint64_t index) {
    if (index >= kMaxBlocks) {
        detail::log_record({detail::LogLevel::warn, std::string(kLogTarget),
                            "anthropic: refusing content block at pathological index " + std::to_string(index) +
                                " (>= " + std::to_string(kMaxBlocks) + ")",
                            {}});
        return nullptr;
    }
    if (blocks_.size() <= index) blocks_.resize(index + 1);
    return &blocks_[index];
}

// Handles one line of the event stream and passes its event to the matching handler by type. Lines
// without "data:", unparsable data and unknown types are dropped without an error, and after a
// final event everything is ignored.
void StreamParser::feed_line(std::string_view line, Events& out) {
    if (finished_ || !line.starts_with("data:")) return;
    line.remove_prefix(5);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) return;
    auto parsed = parse_peer_json(line);
    if (!parsed) return;
    const Json& event = *parsed;
    const std::string type = text_of(event, "type");
    if (type == "message_start") {
        message_start(event, out);
    } else if (type == "content_block_start") {
        block_start(event, out);
    } else if (type == "content_block_delta") {
        block_delta(event, out);
    } else if (type == "content_block_stop") {
        block_stop(event, out);
    } else if (type == "message_delta") {
        message_delta(event);
    } else if (type == "message_stop") {
        // Usage goes out before Done, which is the last event of a normal stream.
        usage_out(out);
        out.push_back(ev::Done{truncated_});
        finished_ = true;
    } else if (type == "error") {
        in_stream_error(event, out);
    }
}

void StreamParser::message_start(const Json& event, Events& out) {
    const Json& message = object_of(event, "message");
    // The id is announced once, even if another start event arrives.
    if (!id_sent_) {
        if (std::string id = text_of(message, "id"); !id.empty()) {
            out.push_back(ev::ResponseId{std::move(id)});
            id_sent_ = true;
        }
    }
    const Json& usage = object_of(message, "usage");
    input_ = saturated(unsigned_of(usage, "input_tokens").value_or(0));
    cache_read_ = saturated(unsigned_of(usage, "cache_read_input_tokens").value_or(0));
    cache_creation_ = saturated(unsigned_of(usage, "cache_creation_input_tokens").value_or(0));
}

void StreamParser::block_start(const Json& event, Events& out) {
    const Json& block = object_of(event, "content_block");
    std::string type = text_of(block, "type");
    // A DeepSeek start may already hold text, so it is sent on at once. This comes before the slot
    // lookup, so a refused index does not lose visible text.
    if (deepseek_) {
        const std::string text = text_of(block, type == "thinking" ? "thinking" : "text");
        if (!text.empty()) {
            if (type == "thinking") out.push_back(ev::Reasoning{text});
            if (type == "text") out.push_back(ev::Text{text});
        }
    }
    Slot* s = slot(unsigned_of(event, "index").value_or(0));
    if (!s) return;
    if (deepseek_) {
        s->signature = text_of(block, "signature");
        const Json* input = member(block, "input");
        // Kept as a fallback for block_stop, which uses it only when no arguments were streamed.
        if (input && input->is_object() && !input->empty()) s->start_input = input->dump();
    }
    s->type = std::move(type);
    s->id = text_of(block, "id");
    s->name = text_of(block, "name");
    s->data = text_of(block, "data");
}

// Text and thinking go straight out and need no slot. Signatures and tool arguments are gathered
// in the slot until block_stop, as they are of use only when whole.
void StreamParser::block_delta(const Json& event, Events& out) {
    const Json& delta = object_of(event, "delta");
    const std::string type = text_of(delta, "type");
    const std::uint64_t index = unsigned_of(event, "index").value_or(0);
    if (type == "text_delta") {
        if (std::string text = text_of(delta, "text"); !text.empty()) out.push_back(ev::Text{std::move(text)});
    } else if (type == "thinking_delta") {
        if (std::string text = text_of(delta, "thinking"); !text.empty()) out.push_back(ev::Reasoning{std::move(text)});
    } else if (type == "signature_delta") {
        const Json* sig = member(delta, "signature");
        if (sig && sig->is_string())
            if (Slot* s = slot(index)) s->signature += sig->get_ref<const std::string&>();
    } else if (type == "input_json_delta") {
        std::string fragment = text_of(delta, "partial_json");
        Slot* s = slot(index);
        if (!s) return;
        // Appended before the fragment is moved into the event below.
        s->input += fragment;
        out.push_back(ev::ToolCallDelta{std::move(fragment), std::nullopt, std::nullopt, index});
    }
}

void StreamParser::block_stop(const Json& event, Events& out) {
    const std::uint64_t index = unsigned_of(event, "index").value_or(0);
    // A stop does not grow the list, so one for an unknown index has no effect.
    if (index >= blocks_.size()) return;
    // Leaves a blank slot behind: a repeated stop emits nothing, and a later block at this index
    // does not inherit old fragments.
    Slot s = std::exchange(blocks_[index], Slot{});
    if (s.type == "tool_use") {
        std::string arguments;
        // Streamed arguments win, then those of the start event, then an empty object. Fragments
        // {"a": and 1} arrive here as {"a":1}; a slot holding only whitespace counts as not
        // streamed.
        if (s.input.find_first_not_of(" \t\r\n") != std::string::npos)
            arguments = std::move(s.input);
        else if (!s.start_input.empty())
            arguments = std::move(s.start_input);
        else
            arguments = "{}";
        out.push_back(ev::ToolCall{std::move(s.id), std::move(s.name), std::move(arguments)});
    } else if (s.type == "thinking") {
        // Carries the signature and label only; the thinking text has already gone out as
        // Reasoning events.
        out.push_back(ev::ReasoningBlock{std::move(s.signature), label_});
    } else if (s.type == "redacted_thinking") {
        out.push_back(ev::ReasoningBlock{std::move(s.data), label_});
    }
}

void StreamParser::message_delta(const Json& event) {
    const Json* stop = member(object_of(event, "delta"), "stop_reason");
    // A null stop reason is not a string and does not count as a stop, so end_of_body would still
    // report an interruption.
    if (stop && stop->is_string()) {
        stop_reason_seen_ = true;
        if (stop->get_ref<const std::string&>() == "max_tokens") truncated_ = true;
    }
    const Json& usage = object_of(event, "usage");
    // Counts replace earlier ones and are not added; a count missing here keeps its value from
    // message_start.
    if (auto v = unsigned_of(usage, "input_tokens")) input_ = saturated(*v);
    if (auto v = unsigned_of(usage, "output_tokens")) output_ = saturated(*v);
    if (auto v = unsigned_of(usage, "cache_read_input_tokens")) cache_read_ = saturated(*v);
    if (auto v = unsigned_of(usage, "cache_creation_input_tokens")) cache_creation_ = saturated(*v);
}

void StreamParser::in_stream_error(const Json& event, Events& out) {
    const Json* error = member(event, "error");
    ProviderError e;
    e.message = "provider error: " + (error ? *error_text(error) : std::string("unknown error"));
    // A null error gives no type, so the code is then empty.
    e.code = error_type(error).value_or("");
    out.push_back(ev::Error{std::move(e)});
    finished_ = true;
}

void StreamParser::usage_out(Events& out) const {
    // The input total includes cached tokens: 100 fresh, 900 read and 50 written give 1050, with
    // the 900 also reported on its own.
    out.push_back(ev::Usage{kernel::TokenUsage{saturating_sum(input_, cache_read_, cache_creation_), output_, cache_read_}});
}

// Settles a stream whose body ended without a final event. If a stop reason was seen the answer
// counts as complete, even without message_stop; otherwise the interruption error follows any
// usage.
void StreamParser::end_of_body(Events& out) {
    if (finished_) return;
    finished_ = true;
    blocks_.clear();  // a block cut before its stop is never handed on
    if (input_ != 0 || output_ != 0 || cache_read_ != 0) usage_out(out);
    if (stop_reason_seen_)
        out.push_back(ev::Done{truncated_});
    else
        out.push_back(ev::Error{stream_error(std::string(kStreamInterruptedMessage), "stream_transport_interrupted")});
}

// Does nothing after a final event, so a late transport failure cannot add an error to a finished
// stream.
void StreamParser::fail(std::string code, std::string message, Events& out) {
    if (finished_) return;
    finished_ = true;
    out.push_back(ev::Error{stream_error(std::move(message), std::move(code))});
}

}  // namespace quorvel::capabilities::provider::anthropic
