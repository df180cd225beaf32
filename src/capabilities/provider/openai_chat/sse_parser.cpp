// Parsing chat-completion chunks into stream events.
#include "capabilities/provider/openai_chat/sse_parser.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/latency.hpp"
#include "capabilities/provider/openai_chat/chunk_record.hpp"
#include "capabilities/provider/retry.hpp"
#include "capabilities/provider/text_msg.hpp"
#include "i18n/lookup.hpp"
#include "i18n/language.hpp"

namespace quorvel::capabilities::provider::openai_compat {
namespace {

namespace ev = kernel::provider::event;
using Json = nlohmann::ordered_json;

// Turns the bytes of a response body into stream events. feed_bytes cuts lines, feed_line reads
// one data line into a chunk and appends its events, and end_of_body settles what is left.
// Tool-call fragments gather in slots and usage is held back, both until the stream reaches a
// point where they are complete. finished_ is shared by all paths: whichever ends the stream sets
// it, and later input is then ignored. A body that never had a data line is collected as a
// preamble and reported as an error that quotes it.
constexpr std::string_view kContentFilterMessage = "模型输出被内容过滤中断，未将不完整响应标记为完成。";
constexpr std::string_view kUnsupportedFinishMessage = "模型返回了无法确认成功的结束原因，未将不完整响应标记为完成。";
// Sent by feed_line when the fragments of the whole stream, not of one call, exceed
// kMaxToolFragments.
constexpr std::string_view kDeltaLimitMessage = "工具调用片段超过保护上限，已中止响应，未执行不完整的工具调用。";
// Sent by end_of_body when data came but neither a finish reason nor [DONE] did.
constexpr std::string_view kInterruptedMessage =
    "模型响应流在完成前结束（缺少 finish_reason 或 [DONE]），已保留收到的内容。";

// A record field by name, or by position when the record came as an array; null counts as missing.
struct BadChunk {};

// The pointer leads into `record` and lives no longer than it. Callers run check_record first, so
// a record that is not an object is an array.
const Json* field(const Json& record, std::size_t index, const char* name) {
    const Json* v = nullptr;
    if (record.is_object()) {
        auto it = record.find(name);
        if (it != record.end()) v = &*it;
    } else if (index < record.size()) {
        v = &record[index];
    }
    return v && !v->is_null() ? v : nullptr;
}

// Too few elements are fine, as the missing ones read as absent. Unknown keys in an object are
// accepted, but an array cannot show which element is unknown, so a surplus one is refused.
void check_record(const Json& record, std::size_t fields) {
    if (!record.is_object() && !record.is_array()) throw BadChunk{};
    if (record.is_array() && record.size() > fields) throw BadChunk{};
}

std::optional<std::string> text_field(const Json& record, std::size_t index, const char* name) {
    const Json* v = field(record, index, name);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw BadChunk{};
    return v->get<std::string>();
}

// Absent or null gives nothing, while a negative, fractional or too large number throws BadChunk,
// which feed_line turns into a Malformed event.
std::optional<std::uint64_t> unsigned_field(const Json& record, std::size_t index, const char* name,
                                            std::uint64_t max) {
    const Json* v = field(record, index, name);
    if (!v) return std::nullopt;
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) throw BadChunk{};
    return v->get<std::uint64_t>();
}

std::optional<std::uint32_t> u32_field(const Json& record, std::size_t index, const char* name) {
    auto v = unsigned_field(record, index, name, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Positions and names must agree with the streaming reader's usage list. Both readers end in
// combine_usage, so the same fields give the same totals either way.
kernel::TokenUsage read_usage(const Json& u) {
    check_record(u, 6);
    chunk::UsageFields f;
    f.prompt = u32_field(u, 0, "prompt_tokens");
    f.completion = u32_field(u, 1, "completion_tokens");
    f.hit = u32_field(u, 2, "prompt_cache_hit_tokens");
    f.miss = u32_field(u, 3, "prompt_cache_miss_tokens");
    f.cached = u32_field(u, 4, "cached_tokens");
    if (const Json* d = field(u, 5, "prompt_tokens_details")) {
        check_record(*d, 1);
        f.detail_cached = u32_field(*d, 0, "cached_tokens");
    }
    return chunk::combine_usage(f);
}

// The tree counterpart of ChunkReader, used when a chunk carries an error. Both must accept the
// same shapes, or a chunk's fate would depend on whether it has an error field.
chunk::Chunk read_chunk(const Json& root) {
    check_record(root, 5);
    chunk::Chunk c;
    c.id = text_field(root, 0, "id").value_or("");
    c.model = text_field(root, 1, "model").value_or("");
    if (const Json* choices = field(root, 2, "choices")) {
        if (!choices->is_array()) throw BadChunk{};
        for (std::size_t i = 0; i < choices->size(); ++i) {
            const Json& choice = (*choices)[i];
            check_record(choice, 2);
            if (i > 0) continue;  // later choices are only checked for shape
            c.has_choice = true;
            c.finish_reason = text_field(choice, 1, "finish_reason").value_or("");
            const Json* delta = field(choice, 0, "delta");
            if (!delta) continue;
            check_record(*delta, 4);
            c.content = text_field(*delta, 0, "content").value_or("");
            c.reasoning_content = text_field(*delta, 1, "reasoning_content").value_or("");
            c.reasoning = text_field(*delta, 2, "reasoning").value_or("");
            if (const Json* calls = field(*delta, 3, "tool_calls")) {
                if (!calls->is_array()) throw BadChunk{};
                // An empty list still sets tool_calls, as in the streaming reader.
                c.tool_calls.emplace();
                for (const Json& call : *calls) {
                    check_record(call, 3);
                    chunk::ToolFragment f;
                    f.index = unsigned_field(call, 0, "index", std::numeric_limits<std::uint64_t>::max());
                    f.id = text_field(call, 1, "id").value_or("");
                    if (const Json* fn = field(call, 2, "function")) {
                        check_record(*fn, 2);
                        f.name = text_field(*fn, 0, "name").value_or("");
                        f.arguments = text_field(*fn, 1, "arguments").value_or("");
                    }
                    c.tool_calls->push_back(std::move(f));
                }
            }
        }
    }
    if (const Json* usage = field(root, 3, "usage")) c.usage = read_usage(*usage);
    // Copied whole, whatever its type, since the error helpers look into it later.
    if (const Json* error = field(root, 4, "error")) c.error = *error;
    return c;
}

// Counts characters, not bytes: one step passes a lead byte and the inner loop its continuation
// bytes (10xxxxxx). For "é€x" and a limit of 2 it takes 2 + 3 = 5 bytes, so valid UTF-8 is not cut
// inside a character.
std::string first_chars(std::string_view s, std::size_t chars) {
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < chars) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++n;
    }
    return std::string(s.substr(0, i));
}

kernel::provider::ProviderError error_of(std::string message, std::string code) {
    kernel::provider::ProviderError e;
    e.message = std::move(message);
    e.code = std::move(code);
    return e;
}

// Looked for as substrings of the lower-cased error code and type when a JSON error body has no
// status. A hit turns retrying off: "insufficient_quota" contains "quota".
constexpr std::string_view kNoStatusCodeWords[] = {
    "invalid_api_key", "authentication", "unauthorized",  "permission",     "forbidden",
    "quota",           "billing",        "balance",       "model_not_found", "not_found",
    "invalid_request", "context_length", "data_inspection", "content_filter", "content_policy"};

}  // namespace

std::string upstream_error_body_text(std::string_view error_text, std::string_view url_shown) {
    return i18n::tr_text(i18n::TextMsg(i18n::TextMsgId::UpstreamErrorBody,
                                       {std::string(error_text), std::string(url_shown)}))
        .into_string();
}

std::string not_an_event_stream_text(std::string_view url_shown, std::string_view content_type,
                                     std::string_view beginning, std::optional<std::string_view> hint) {
    // A missing hint is passed as an empty string, so the message has its four arguments either
    // way.
    return i18n::tr_text(i18n::TextMsg(i18n::TextMsgId::NotAnEventStream,
                                       {std::string(url_shown), std::string(content_type), std::string(beginning),
                                        hint ? std::string(*hint) : std::string()}))
        .into_string();
}

SseChunkParser::SseChunkParser(Context context) : context_(std::move(context)) {
    // With no shared flag given, a private one is made, so feed_line can store to it without a
    // null test.
    if (!context_.reasoning_field_is_plain) context_.reasoning_field_is_plain = std::make_shared<std::atomic<bool>>(false);
}

// One call may append many events, or none when the bytes end inside a line. The callback's result
// says whether more lines are wanted.
void SseChunkParser::feed_bytes(std::string_view bytes, Events& out) {
    if (finished_) return;
    auto on_line = [this, &out](std::string_view line) {
        feed_line(line, out);
        return !finished_;
    };
    if (!framer_.feed(bytes, on_line)) fail(std::string(kLineTooLongCode), std::string(kLineTooLongMessage), out);
}

void SseChunkParser::add_preamble(std::string_view line) {
    line = detail::trim(line);
    // Blank lines, comments and the other event-stream fields are normal before the first data
    // line, so they must not make the body look like something else.
    if (line.empty() || line.starts_with(':') || line.starts_with("event:") || line.starts_with("id:") ||
        line.starts_with("retry:"))
        return;
    // Tested before adding, so the last piece may pass the limit L: L-1 characters, a space and a
    // piece of L make 2L at most.
    if (preamble_chars_ >= kPreambleLimit) return;
    const std::string piece = first_chars(line, kPreambleLimit);
    if (!preamble_.empty()) {
        // Lines are joined by a space, so a JSON body spread over several lines can still be
        // parsed as one text.
        preamble_ += ' ';
        ++preamble_chars_;
    }
    preamble_ += piece;
    preamble_chars_ += detail::utf8_chars(piece);
}

// Called just before the closing event. Usage may come in a chunk after the finish reason, so
// sending it earlier could miss the final counts.
void SseChunkParser::pending_usage_out(Events& out) {
    if (pending_usage_) out.push_back(ev::Usage{*pending_usage_});
}

// Nameless slots are gaps left by a skipped index and are passed over. Clearing the slots keeps
// finish() from sending the same calls again after a finish reason has already sent them.
void SseChunkParser::emit_tool_calls(Events& out) {
    for (auto& slot : slots_)
        if (!slot.name.empty()) out.push_back(ev::ToolCall{slot.id, slot.name, slot.arguments});
    slots_.clear();
}

void SseChunkParser::feed_line(std::string_view line, Events& out) {
    if (finished_) return;
    if (!line.starts_with("data:")) {
        if (!data_seen_) add_preamble(line);
        return;
    }
    // Set even if the payload proves empty or malformed: from here on the body counts as an event
    // stream and other lines are ignored.
    data_seen_ = true;
    const std::string_view payload = detail::trim(line.substr(5));
    if (payload == "[DONE]") {
        finish(out);
        return;
    }
    if (payload.empty()) return;

    chunk::Chunk chunk;
    const chunk::ReadResult read = chunk::read_streaming(payload, chunk);
    if (read == chunk::ReadResult::malformed) {
        // A bad chunk does not end the stream; the next line is read as usual.
        out.push_back(ev::Malformed{});
        return;
    }
    if (read == chunk::ReadResult::needs_tree) {
        try {
            auto parsed = json::parse(payload);
            if (!parsed) {
                out.push_back(ev::Malformed{});
                return;
            }
            // Replaces the chunk that the streaming reader left partly filled.
            chunk = read_chunk(*parsed);
        } catch (const BadChunk&) {
            out.push_back(ev::Malformed{});
            return;
        }
    }

    // Reported once, from the first chunk that has an id. This comes before the error test, so a
    // chunk with an error still reports its id and model.
    if (!id_reported_ && !chunk.id.empty()) {
        id_reported_ = true;
        out.push_back(ev::ResponseId{chunk.id});
    }
    if (!model_reported_ && !chunk.model.empty()) {
        model_reported_ = true;
        out.push_back(ev::ResponseModel{chunk.model});
    }
    if (chunk.error) {
        const nlohmann::json object(*chunk.error);
        kernel::provider::ProviderError e;
        e.http_status = error_status(object);
        // Without a status the error is not retryable here, unlike a JSON error body in
        // not_an_event_stream, where a missing status leans towards a retry.
        e.retryable = e.http_status && retry::is_retryable_status(*e.http_status);
        const std::string text = error_object_text(object);
        if (auto filter = content_filter_message(text)) {
            e.message = content_filter_text(*filter);
        } else {
            e.message = "provider error: " + text;
        }
        e.code = error_code_text(object).value_or("");
        latency::log_stream_diagnostic(context_.request_id, "inband_error_object");
        finished_ = true;
        slots_.clear();
        out.push_back(ev::Error{std::move(e)});
        return;
    }
    // A later usage replaces the earlier one and is not added to it.
    if (chunk.usage) pending_usage_ = chunk.usage;

    const std::string& reason = chunk.finish_reason;
    // Tested before the chunk's content is used, so text or tool calls that come with a refused
    // reason are not passed on.
    if (!reason.empty() && reason != "stop" && reason != "tool_calls" && reason != "function_call" && reason != "length") {
        if (reason == "content_filter") {
            fail("content_filter", std::string(kContentFilterMessage), out);
        } else {
            fail("unsupported_finish_reason", std::string(kUnsupportedFinishMessage), out);
        }
        return;
    }
    if (!chunk.content.empty()) {
        // The splitter can hold back text between chunks; finish() flushes what remains.
        SplitText split = splitter_.feed(chunk.content);
        if (!split.visible.empty()) out.push_back(ev::Text{std::move(split.visible)});
        if (!split.reasoning.empty()) out.push_back(ev::Reasoning{std::move(split.reasoning)});
    }
    // With both fields present only reasoning_content is used, so the same reasoning is not sent
    // twice. The shared flag records which of the two names was last seen.
    if (!chunk.reasoning_content.empty()) {
        out.push_back(ev::Reasoning{chunk.reasoning_content});
        context_.reasoning_field_is_plain->store(false);
    } else if (!chunk.reasoning.empty()) {
        out.push_back(ev::Reasoning{chunk.reasoning});
        context_.reasoning_field_is_plain->store(true);
    }
    if (chunk.tool_calls) {
        // The slots were already sent, or dropped for "length", when the reason came. A further
        // list therefore ends the stream as [DONE] would.
        if (finish_seen_) {
            finish(out);
            return;
        }
        for (auto& f : *chunk.tool_calls) {
            // Skipped fragments count too, so a stream of unusable ones also reaches the limit.
            if (fragments_ >= kMaxToolFragments) {
                fail("tool_call_delta_limit", std::string(kDeltaLimitMessage), out);
                return;
            }
            ++fragments_;
            // The slot comes from the index, else from the id, else it is the one used last. A
            // fragment with index 0 and arguments "{" followed by one with only "}" thus fills
            // slot 0 with "{}".
            std::uint64_t slot = current_slot_;
            if (f.index) {
                slot = *f.index;
            } else if (!f.id.empty()) {
                // An id without an index joins the slot that has that id, or opens one at the end.
                // With one slot holding "a", the id "b" gives found = 1, which is the new slot's
                // position.
                std::size_t found = slots_.size();
                for (std::size_t i = 0; i < slots_.size(); ++i)
                    if (slots_[i].id == f.id) {
                        found = i;
                        break;
                    }
                if (found == slots_.size()) {
                    if (slots_.size() >= kMaxToolSlots) continue;
                    slots_.emplace_back();
                }
                slot = found;
            }
            // Must precede the resize, since the index comes from the payload and would otherwise
            // decide how much is allocated. The fragment is dropped and the stream goes on.
            if (slot >= kMaxToolSlots) continue;
            // Index 2 with one slot present grows the list to three; slot 1 stays nameless unless
            // a fragment fills it.
            if (slots_.size() <= slot) slots_.resize(slot + 1);
            current_slot_ = slot;
            Slot& s = slots_[slot];
            // An id or name replaces the former one, while arguments are pieces of one text and
            // are appended in order of arrival.
            if (!f.id.empty()) s.id = f.id;
            if (!f.name.empty()) s.name = f.name;
            s.arguments += f.arguments;
            if (!f.id.empty() || !f.name.empty() || !f.arguments.empty()) {
                ev::ToolCallDelta d;
                d.arguments = f.arguments;
                if (!f.id.empty()) d.id = f.id;
                if (!f.name.empty()) d.name = f.name;
                d.index = slot;
                out.push_back(std::move(d));
            }
        }
    }
    // Handled after the fragments, so arguments in the same chunk as the finish reason are part of
    // the call. The stream stays open here, as usage or [DONE] may follow.
    if (!reason.empty()) {
        finish_seen_ = true;
        if (reason == "length") {
            truncated_ = true;
            // The length limit may have cut the arguments short, so no call is handed out; Done
            // reports the truncation.
            slots_.clear();
        } else {
            emit_tool_calls(out);
        }
    }
}

// The code is logged before it is moved into the event. Dropping the slots keeps unfinished calls
// from being sent, and the usage goes out ahead of the error.
void SseChunkParser::fail(std::string code, std::string message, Events& out) {
    latency::log_stream_diagnostic(context_.request_id, code);
    finished_ = true;
    slots_.clear();
    pending_usage_out(out);
    out.push_back(ev::Error{error_of(std::move(message), std::move(code))});
}

void SseChunkParser::finish(Events& out) {
    if (finished_) return;
    if (!data_seen_) {
        // A body without a final line break still sits in the framer, so it must be fetched before
        // the preamble is judged. If nothing was collected, the ordinary ending follows.
        if (auto rest = framer_.take_rest()) add_preamble(*rest);
        if (!preamble_.empty()) {
            not_an_event_stream(out);
            return;
        }
    }
    // Held text goes first, then calls, usage and Done, so nothing follows the closing event. The
    // calls sent here are those for which no finish reason came before [DONE].
    SplitText rest = splitter_.flush();
    if (!rest.visible.empty()) out.push_back(ev::Text{std::move(rest.visible)});
    if (!rest.reasoning.empty()) out.push_back(ev::Reasoning{std::move(rest.reasoning)});
    emit_tool_calls(out);
    pending_usage_out(out);
    out.push_back(ev::Done{truncated_});
    latency::log_stream_terminal(context_.request_id, truncated_);
    finished_ = true;
}

void SseChunkParser::end_of_body(Events& out) {
    if (finished_) return;
    // The last line may lack a line break and may itself be [DONE] or carry the finish reason, so
    // it is fed before the ending is judged.
    if (auto line = framer_.take_rest()) {
        feed_line(*line, out);
        if (finished_) return;
    }
    // A finish reason is enough for a normal end without [DONE]. With no data line at all,
    // finish() decides between an ordinary end and a foreign body.
    if (finish_seen_ || !data_seen_) {
        finish(out);
        return;
    }
    latency::log_stream_diagnostic(context_.request_id, "missing_stream_terminal");
    finished_ = true;
    // Calls whose finish reason never came may be incomplete, so they are dropped; the text
    // already sent stands.
    slots_.clear();
    pending_usage_out(out);
    out.push_back(ev::Error{error_of(std::string(kInterruptedMessage), "stream_transport_interrupted")});
}

void SseChunkParser::not_an_event_stream(Events& out) {
    finished_ = true;
    const std::string url = display_url(context_.request_url);
    kernel::provider::ProviderError e;
    if (preamble_.starts_with('{') || preamble_.starts_with('[')) {
        const std::string text = error_text(preamble_);
        nlohmann::json root = nlohmann::json::parse(preamble_, nullptr, /*allow_exceptions=*/false);
        // Text that starts like JSON but does not parse, such as a body cut off on the way, is
        // treated as worth a retry.
        if (root.is_discarded()) {
            e.retryable = true;
        } else {
            // Looks inside an "error" member when there is one; otherwise the whole body is taken
            // as the error object.
            const nlohmann::json object = root.is_object() && root.contains("error") ? root["error"] : root;
            e.http_status = error_status(object);
            if (e.http_status) {
                e.retryable = retry::is_retryable_status(*e.http_status);
            } else {
                // The code is read from the whole body and the type from the error object. With no
                // listed word in either, the error stays retryable.
                std::string words = detail::ascii_lower(body_error_code(root).value_or(""));
                if (object.is_object() && object.contains("type") && object["type"].is_string())
                    words += " " + detail::ascii_lower(object["type"].get<std::string>());
                e.retryable = true;
                for (auto w : kNoStatusCodeWords)
                    if (detail::contains(words, w)) e.retryable = false;
            }
        }
        if (auto filter = content_filter_message(text)) {
            e.message = content_filter_text(*filter);
        } else {
            e.message = upstream_error_body_text(text, url);
        }
        e.code = "upstream_error_body";
        latency::log_stream_diagnostic(context_.request_id, "json_error_body");
    } else {
        // Reached by other text, such as an HTML page. The message quotes its first 200
        // characters, and "?" stands for an unstated content type.
        const std::string content_type = context_.content_type.empty() ? "?" : context_.content_type;
        const auto hint = base_url_hint(context_.request_url);
        e.message = not_an_event_stream_text(url, content_type, first_chars(preamble_, 200),
                                             hint ? std::optional<std::string_view>(*hint) : std::nullopt);
        e.code = "not_an_event_stream";
        latency::log_stream_diagnostic(context_.request_id, "not_an_event_stream");
    }
    out.push_back(ev::Error{std::move(e)});
}

}  // namespace quorvel::capabilities::provider::openai_compat
