// Turning Ollama chat lines into stream events.
#include "capabilities/provider/ollama/stream_parser.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/message_convert.hpp"

namespace quorvel::capabilities::provider::ollama {
namespace {

namespace ev = kernel::provider::event;
using Json = nlohmann::ordered_json;
using kernel::provider::ProviderError;

// Turns the lines of one Ollama answer into events appended to the caller's list. feed_line takes
// a line's error first, otherwise its text, thinking and tool calls, and then its done mark.
// Message text passes through the think-tag splitter, whose state spans lines, so a normal end
// flushes it before the last event. finished_ is set by whichever ending comes first, and every
// later call then adds nothing.
const Json* find_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member of another type reads the same as a missing one: as an empty string.
std::string string_member(const Json& object, const char* key) {
    const Json* v = find_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Counts beyond 32 bits read as the largest count instead of wrapping.
std::uint32_t count_member(const Json& object, const char* key) {
    const Json* v = find_member(object, key);
    // Negative and fractional numbers are not unsigned in the JSON library, so they count as 0;
    // 5000000000 is capped to 4294967295 below.
    if (!v || !v->is_number_unsigned()) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
}

void split_out(const SplitText& split, Events& out) {
    if (!split.visible.empty()) out.push_back(ev::Text{split.visible});
    if (!split.reasoning.empty()) out.push_back(ev::Reasoning{split.reasoning});
}

}  // namespace

void StreamParser::feed_line(std::string_view line, Events& out) {
    if (finished_) return;
    auto parsed = parse_peer_json(line);
    // Unparsable lines and non-object values are skipped without ending the answer.
    if (!parsed || !parsed->is_object()) return;
    const Json& object = *parsed;
    // An error string ends the answer at once, so a message or done mark on the same line is not
    // read.
    if (const Json* error = find_member(object, "error"); error && error->is_string()) {
        ProviderError e;
        e.message = "provider error: " + openai_compat::truncate_error_text(error->get_ref<const std::string&>());
        out.push_back(ev::Error{std::move(e)});
        finished_ = true;
        return;
    }
    if (const Json* message = find_member(object, "message"); message && message->is_object()) {
        if (std::string content = string_member(*message, "content"); !content.empty())
            split_out(splitter_.feed(content), out);
        if (std::string thinking = string_member(*message, "thinking"); !thinking.empty())
            out.push_back(ev::Reasoning{std::move(thinking)});
        if (const Json* calls = find_member(*message, "tool_calls"); calls && calls->is_array()) {
            // The counter runs over the whole answer: two calls on one line become ollama_call_0
            // and ollama_call_1, and a call on a later line becomes ollama_call_2.
            for (const Json& call : *calls) {
                const Json* function = find_member(call, "function");
                const Json* arguments = function ? find_member(*function, "arguments") : nullptr;
                std::string name = function ? string_member(*function, "name") : std::string();
                // Arguments arrive as a JSON value but the event carries text, so they are
                // serialised; a call without arguments gets "{}".
                out.push_back(ev::ToolCall{"ollama_call_" + std::to_string(calls_++), std::move(name),
                                           arguments ? arguments->dump() : std::string("{}")});
            }
        }
    }
    // Checked after the message, so text on the closing line still comes out before Done.
    if (const Json* done = find_member(object, "done"); done && done->is_boolean() && done->get<bool>()) {
        const bool truncated = string_member(object, "done_reason") == "length";
        const std::uint32_t prompt = count_member(object, "prompt_eval_count");
        const std::uint32_t completion = count_member(object, "eval_count");
        // Usage is left out when both counts are zero or missing.
        if (prompt != 0 || completion != 0) out.push_back(ev::Usage{kernel::TokenUsage{prompt, completion, 0}});
        flush_splitter(out);
        out.push_back(ev::Done{truncated});
        finished_ = true;
    }
}

void StreamParser::flush_splitter(Events& out) { split_out(splitter_.flush(), out); }

// Reaching this without a done line is an error, even if text has arrived; the flush hands over
// what the splitter still holds before that error.
void StreamParser::end_of_body(Events& out) {
    if (finished_) return;
    finished_ = true;
    flush_splitter(out);
    ProviderError e;
    e.message = std::string(kStreamInterruptedMessage);
    e.code = "stream_transport_interrupted";
    out.push_back(ev::Error{std::move(e)});
}

void StreamParser::fail(std::string code, std::string message, Events& out) {
    if (finished_) return;
    finished_ = true;
    ProviderError e;
    e.message = std::move(message);
    e.code = std::move(code);
    out.push_back(ev::Error{std::move(e)});
}

}  // namespace quorvel::capabilities::provider::ollama
