// Event-driven strict JSON reading: a document's values handed one by one to a sink, with positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"

namespace quorvel::json {

// Receives the values of one document in document order. Returning false stops reading.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual bool on_null() = 0;
    virtual bool on_bool(bool value) = 0;
    virtual bool on_int(std::int64_t value) = 0;
    virtual bool on_uint(std::uint64_t value) = 0;
    // `text` is the number as written (empty when replayed from a value).
    virtual bool on_float(double value, std::string_view text) = 0;
    virtual bool on_string(std::string& value) = 0;
    virtual bool on_key(std::string& key) = 0;
    virtual bool on_begin_object() = 0;
    virtual bool on_end_object() = 0;
    virtual bool on_begin_array() = 0;
    virtual bool on_end_array() = 0;

    // Bytes of the text read when the current event was handed over (0 when replayed).
    std::size_t offset = 0;
};

// Reads exactly one JSON value (white space around it allowed), nesting bounded by kMaxDepth.
// Duplicate keys are the sink's business. Returns nothing when the whole text was read;
// otherwise where reading stopped (line one-based, column = bytes read on that line) and why:
// an empty reason when the sink stopped, "trailing characters" when text follows the value,
// else the grammar fault.
std::optional<ParseFailure> read_events(std::string_view text, EventSink& sink);

// Feeds an already parsed value to `sink` as the same events, nesting bounded by kMaxDepth as
// when reading. Returns nothing when the whole value was fed; otherwise why it stopped: an empty
// reason when the sink stopped, else the nesting fault.
std::optional<std::string> replay_events(const nlohmann::ordered_json& value, EventSink& sink);

// The line and column of byte `offset` in `text`, counted as read_events counts them.
ParseFailure locate_offset(std::string_view text, std::size_t offset, std::string reason = {});

}  // namespace quorvel::json
