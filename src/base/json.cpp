// Strict SAX-based JSON reader over nlohmann::ordered_json.
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/detail/json_input.hpp"
#include "base/json_events.hpp"
#include "base/utf8.hpp"

namespace quorvel::json {
namespace {

using nlohmann::ordered_json;

using detail::CountingIterator;

// Builds an ordered_json value from text, refusing duplicate keys and nesting beyond kMaxDepth,
// and writes values back as text. parse runs the library's SAX parser, which reports tokens to
// StrictHandler; the handler keeps one Frame per open container and places each finished value
// into the innermost one, or into the root when none is open. A frame's key waits there for the
// value that follows it, and its set holds the names already seen. The handler and parse share a
// cursor, so that a refusal can be given a position.
struct Frame {
    ordered_json value;
    std::string key;
    std::unordered_set<std::string> keys;
};

class StrictHandler {
public:
    using number_integer_t = ordered_json::number_integer_t;
    using number_unsigned_t = ordered_json::number_unsigned_t;
    using number_float_t = ordered_json::number_float_t;
    using string_t = ordered_json::string_t;
    using binary_t = ordered_json::binary_t;

    explicit StrictHandler(const char* const* cursor, const char* begin)
        : cursor_(cursor), begin_(begin) {}

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(number_integer_t v) { return add(v); }
    bool number_unsigned(number_unsigned_t v) { return add(v); }
    bool number_float(number_float_t v, const string_t&) { return add(v); }
    // The parser hands over its string by mutable reference, so the text is moved out instead of
    // copied.
    bool string(string_t& v) { return add(std::move(v)); }
    bool binary(binary_t& v) { return add(ordered_json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(ordered_json::object()); }
    bool start_array(std::size_t) { return open(ordered_json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& top = stack_.back();
        // The set keeps its own copy of the name, because the original is moved into the frame
        // below.
        if (!top.keys.insert(k).second) {
            // dump quotes and escapes the name, so a key containing a line feed stays on one line
            // of the message; the replace handler keeps invalid UTF-8 from throwing.
            return fail(static_cast<std::size_t>(*cursor_ - begin_),
                        "duplicate key " + ordered_json(k).dump(-1, ' ', false,
                                                                ordered_json::error_handler_t::replace));
        }
        top.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // A failure already recorded by key() or open() keeps its position and reason.
        if (!failed_) fail(position, detail::clean_parse_reason(ex.what()));
        return false;
    }

    ordered_json take() { return std::move(root_); }
    bool failed() const { return failed_; }
    std::size_t failed_at() const { return failed_at_; }
    const std::string& reason() const { return reason_; }

private:
    bool fail(std::size_t position, std::string reason) {
        failed_ = true;
        failed_at_ = position;
        reason_ = std::move(reason);
        return false;
    }

    bool open(ordered_json container) {
        // Tested before the push, so 128 containers may be open at once and the 129th opening
        // bracket fails.
        if (stack_.size() >= kMaxDepth) {
            return fail(static_cast<std::size_t>(*cursor_ - begin_),
                        "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        stack_.push_back(Frame{std::move(container), {}, {}});
        return true;
    }

    // A container reaches its parent only when complete. The pop must come before add(), which
    // would otherwise look for the parent in the frame being closed.
    bool close() {
        ordered_json done = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(done));
    }

    bool add(ordered_json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (top.value.is_array()) {
            top.value.get_ref<ordered_json::array_t&>().push_back(std::move(value));
        } else {
            // Keys are known to be new, so skip ordered_map's linear search.
            auto& object = top.value.get_ref<ordered_json::object_t&>();
            // The cast reaches the underlying vector's emplace_back, which does no lookup. It
            // leaves top.key moved from until the next key event sets it again.
            static_cast<ordered_json::object_t::Container&>(object).emplace_back(std::move(top.key),
                                                                                 std::move(value));
        }
        return true;
    }

    // Points at parse's cursor variable, not at the text, so reading it gives the position at the
    // time of the call.
    const char* const* cursor_;
    const char* begin_;
    std::vector<Frame> stack_;
    ordered_json root_;
    bool failed_ = false;
    std::size_t failed_at_ = 0;
    std::string reason_;
};

}  // namespace

Result<ordered_json> parse(std::string_view text, ParseFailure* failure) {
    const char* begin = text.data();
    const char* cursor = begin;
    StrictHandler handler(&cursor, begin);
    bool parsed = false;
    std::string reason;
    try {
        // Strict mode requires the input to end after the value, so "1 2" is refused.
        parsed = ordered_json::sax_parse(CountingIterator(begin, &cursor),
                                         CountingIterator(begin + text.size(), &cursor), &handler,
                                         ordered_json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception& ex) {
        reason = utf8::decode_lossy(ex.what());
    }
    if (parsed) return handler.take();

    std::size_t position = static_cast<std::size_t>(cursor - begin);
    // The handler's record comes first, then the text of a caught exception, then a fixed reason.
    // The last two use the position the cursor reached.
    if (handler.failed()) {
        position = handler.failed_at();
        reason = handler.reason();
    } else if (reason.empty()) {
        reason = "unexpected end of input";
    }
    ParseFailure where = locate_offset(text, position, std::move(reason));
    std::string message = "invalid JSON at line " + std::to_string(where.line) + ", column " +
                          std::to_string(where.column) + ": " + where.reason;
    // Must follow the building of the message, since the move takes the reason out of where.
    if (failure) *failure = std::move(where);
    return Error(ErrorKind::invalid_data, std::move(message));
}

std::string dump_pretty(const ordered_json& value) {
    return value.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

std::string dump_compact(const ordered_json& value) {
    // An indent of -1 selects the one-line form.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

// Widening 0.1f directly would give a double that prints as 0.10000000149011612. Here to_chars
// writes "0.1" and from_chars reads that as the double 0.1, so the result matches the float's text
// and not its exact binary value.
ordered_json float32(float value) {
    if (!std::isfinite(value)) return nullptr;
    char buffer[64];
    const auto shortest = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = value;
    // The double nearest the float's shortest text prints as that text.
    std::from_chars(buffer, shortest.ptr, widened);
    return widened;
}

}  // namespace quorvel::json
