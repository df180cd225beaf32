// Event-driven strict JSON reading over the JSON library's SAX interface, and value replay.
#include "base/json_events.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/detail/json_input.hpp"

namespace quorvel::json {
namespace {

using nlohmann::ordered_json;

// Hands a JSON document to an EventSink one event at a time, from text with read_events or from a
// parsed value with replay_events. When reading, EventAdapter stands between the library's SAX
// parser and the sink: it stamps events with the byte offset, bounds the nesting, and notes where
// and why reading stopped. read_events turns that note into a line and column through
// locate_offset. Replaying walks the value recursively and sends the matching events without
// setting offsets.
class EventAdapter {
public:
    using number_integer_t = ordered_json::number_integer_t;
    using number_unsigned_t = ordered_json::number_unsigned_t;
    using number_float_t = ordered_json::number_float_t;
    using string_t = ordered_json::string_t;
    using binary_t = ordered_json::binary_t;

    EventAdapter(EventSink& sink, const char* const* cursor, const char* begin)
        : sink_(sink), cursor_(cursor), begin_(begin) {}

    // mark() runs before the sink's method, so the offset is already current when the sink looks
    // at it.
    bool null() { return value(mark().on_null()); }
    bool boolean(bool v) { return value(mark().on_bool(v)); }
    bool number_integer(number_integer_t v) { return value(mark().on_int(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(mark().on_uint(v)); }
    bool number_float(number_float_t v, const string_t& text) { return value(mark().on_float(v, text)); }
    bool string(string_t& v) { return value(mark().on_string(v)); }
    bool binary(binary_t&) { return stop_grammar("binary values are not JSON"); }
    bool key(string_t& k) { return sink_stop(mark().on_key(k)); }
    // open() comes first and && ends the expression when it fails, so the sink never hears of a
    // container beyond the depth limit.
    bool start_object(std::size_t) { return open() && sink_stop(mark().on_begin_object()); }
    bool start_array(std::size_t) { return open() && sink_stop(mark().on_begin_array()); }
    bool end_object() { return close(mark().on_end_object()); }
    bool end_array() { return close(mark().on_end_array()); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // A stop that was already noted keeps its position and reason.
        if (!stopped_) {
            stopped_ = true;
            at_ = position;
            // Once the root value is complete, anything the parser still meets is extra text.
            reason_ = root_done_ ? "trailing characters" : detail::clean_parse_reason(ex.what());
            if (root_done_) at_ = here();
        }
        return false;
    }

    bool stopped() const { return stopped_; }
    std::size_t at() const { return at_; }
    std::string& reason() { return reason_; }

private:
    EventSink& mark() {
        sink_.offset = here();
        return sink_;
    }
    std::size_t here() const { return static_cast<std::size_t>(*cursor_ - begin_); }

    // Leaves reason_ empty, which is how a caller tells the sink's own refusal from a grammar
    // fault.
    bool sink_stop(bool go_on) {
        if (!go_on && !stopped_) {
            stopped_ = true;
            at_ = here();
        }
        return go_on;
    }
    bool stop_grammar(std::string reason) {
        stopped_ = true;
        at_ = here();
        reason_ = std::move(reason);
        return false;
    }
    // A value finished at depth 0 is the root. Keys and opening brackets go straight to
    // sink_stop() because they complete no value.
    bool value(bool go_on) {
        if (depth_ == 0) root_done_ = true;
        return sink_stop(go_on);
    }
    bool open() {
        // The same limit and wording as StrictHandler::open, so both readers refuse the same
        // depth.
        if (depth_ >= kMaxDepth) return stop_grammar("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        ++depth_;
        return true;
    }
    bool close(bool go_on) {
        // Lowered before value() runs, so that the end of the outermost container counts as the
        // end of the root.
        --depth_;
        return value(go_on);
    }

    EventSink& sink_;
    const char* const* cursor_;
    const char* begin_;
    std::size_t depth_ = 0;
    bool root_done_ = false;
    bool stopped_ = false;
    // Has a meaning only once stopped_ is set.
    std::size_t at_ = 0;
    std::string reason_;
};

}  // namespace

ParseFailure locate_offset(std::string_view text, std::size_t offset, std::string reason) {
    ParseFailure failure;
    failure.line = 1;
    // An offset past the end is pulled back, which keeps the loop inside the text.
    offset = std::min(offset, text.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++failure.line;
            line_start = i + 1;
        }
    }
    failure.column = offset - line_start;
    failure.reason = std::move(reason);
    return failure;
}

std::optional<ParseFailure> read_events(std::string_view text, EventSink& sink) {
    const char* begin = text.data();
    const char* cursor = begin;
    EventAdapter adapter(sink, &cursor, begin);
    bool parsed = false;
    std::string thrown;
    // A std::exception thrown by the sink is caught here as well; its text becomes the failure's
    // reason and it does not reach the caller.
    try {
        parsed = ordered_json::sax_parse(detail::CountingIterator(begin, &cursor),
                                         detail::CountingIterator(begin + text.size(), &cursor), &adapter,
                                         ordered_json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception& ex) {
        thrown = utf8::decode_lossy(ex.what());
    }
    if (parsed) return std::nullopt;
    // Checked before the fallback below, because an empty reason from the adapter is meaningful
    // and must not be replaced by "unexpected end of input".
    if (adapter.stopped()) return locate_offset(text, adapter.at(), std::move(adapter.reason()));
    return locate_offset(text, static_cast<std::size_t>(cursor - begin),
                         thrown.empty() ? std::string("unexpected end of input") : std::move(thrown));
}

namespace {

// Why replaying stopped: the sink, or a value nested deeper than a reader would take.
enum class ReplayStop { none, sink, depth };

// depth counts the containers around this value. Each container checks it before descending, which
// also bounds the recursion.
ReplayStop replay_value(const ordered_json& value, EventSink& sink, std::size_t depth) {
    auto go = [](bool go_on) { return go_on ? ReplayStop::none : ReplayStop::sink; };
    switch (value.type()) {
    case ordered_json::value_t::null: return go(sink.on_null());
    case ordered_json::value_t::boolean: return go(sink.on_bool(value.get<bool>()));
    case ordered_json::value_t::number_integer: return go(sink.on_int(value.get<std::int64_t>()));
    case ordered_json::value_t::number_unsigned: return go(sink.on_uint(value.get<std::uint64_t>()));
    case ordered_json::value_t::number_float: return go(sink.on_float(value.get<double>(), {}));
    case ordered_json::value_t::string: {
        // The sink takes a mutable reference and may alter or move out the text, so it gets a copy
        // and the source value stays unchanged.
        std::string copy = value.get<std::string>();
        return go(sink.on_string(copy));
    }
    case ordered_json::value_t::object: {
        if (depth >= kMaxDepth) return ReplayStop::depth;
        if (!sink.on_begin_object()) return ReplayStop::sink;
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key = it.key();
            if (!sink.on_key(key)) return ReplayStop::sink;
            // A stop inside a member is passed up as it is, and no end events are sent for the
            // containers still open.
            if (ReplayStop stop = replay_value(it.value(), sink, depth + 1); stop != ReplayStop::none) return stop;
        }
        return go(sink.on_end_object());
    }
    case ordered_json::value_t::array: {
        if (depth >= kMaxDepth) return ReplayStop::depth;
        if (!sink.on_begin_array()) return ReplayStop::sink;
        for (const auto& item : value) {
            if (ReplayStop stop = replay_value(item, sink, depth + 1); stop != ReplayStop::none) return stop;
        }
        return go(sink.on_end_array());
    }
    // Neither type has a JSON form, so the sink gets null; the reading side refuses binary values
    // instead.
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded: return go(sink.on_null());
    }
    return ReplayStop::sink;
}

}  // namespace

std::optional<std::string> replay_events(const ordered_json& value, EventSink& sink) {
    switch (replay_value(value, sink, 0)) {
    case ReplayStop::none: return std::nullopt;
    // An optional holding an empty string, which differs from nullopt: callers test the optional
    // to learn whether replay stopped, and the string to learn why.
    case ReplayStop::sink: return std::string();
    case ReplayStop::depth: break;
    }
    return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
}

}  // namespace quorvel::json
