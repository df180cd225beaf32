// Strict typed reading of document values into records: key matching, defaults, errors with paths.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/toml/document.hpp"

namespace quorvel::toml {

// Strict follows every rule as is. Lenient is the reading over an already parsed value at run
// time: a date-time is taken as its text wherever text is wanted (and is never a table), and an
// enumeration must be a string.
enum class Mode { strict, lenient };

struct ReadContext {
    Mode mode = Mode::strict;
    // Set while reading a value that may hold a credential: errors then name kinds, never values.
    bool secret = false;
};

// The order in which a table's entries are taken.
enum class KeyOrder { sorted, table };

// The key a date-time shows when read as a record or a map.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

// The failure of a typed read at `value` (its span attached when known).
ReadError read_failure(std::string message, const Value* value = nullptr);
// Gives `error` the span of `value` when it has none yet.
void attach_span(ReadError& error, const Value& value);
// "invalid type: <found>, expected <expected>".
ReadError invalid_type(const Value& found, std::string_view expected, const ReadContext& ctx = {});
// How a value is named in messages: `string "x"`, "integer `5`", "sequence", "map", ...
std::string describe(const Value& value, const ReadContext& ctx = {});
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "unknown field `x`, expected ..." or "..., there are no fields".
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);
// "struct <name> with <n> elements" (" element" for one).
std::string struct_with_elements(std::string_view name, std::size_t count);

ReadResult<bool> read_bool(const Value& value, const ReadContext& ctx = {});
ReadResult<std::string> read_string(const Value& value, const ReadContext& ctx = {});
ReadResult<double> read_float(const Value& value, const ReadContext& ctx = {});

// An integer of any notation, checked against [min, max]; `type` is what errors say was expected.
ReadResult<__int128> read_wide_integer(const Value& value, std::string_view type, __int128 min, __int128 max,
                                       bool non_zero, const ReadContext& ctx = {});

template <typename Int>
std::string_view integer_type_name() {
    if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else return "i64";
}

template <typename Int>
ReadResult<Int> read_integer(const Value& value, bool non_zero = false, const ReadContext& ctx = {}) {
    auto r = read_wide_integer(value, integer_type_name<Int>(), std::numeric_limits<Int>::min(),
                               std::numeric_limits<Int>::max(), non_zero, ctx);
    if (!r) return std::move(r).error();
    return static_cast<Int>(*r);
}

// Puts `key` in front of a failure's key path, with the value's span when it has none yet.
template <typename T>
ReadResult<T> within(std::string_view key, const Value& value, ReadResult<T> result) {
    if (!result) {
        ReadError err = std::move(result).error();
        err.within(std::string(key), value.span);
        return err;
    }
    return result;
}

// A list: an array (of tables too), each element read in order; an element's failure gets the
// element's span when it has none.
template <typename T>
ReadResult<std::vector<T>> read_list(const Value& value, const std::function<ReadResult<T>(const Value&)>& element,
                                     const ReadContext& ctx = {}) {
    if (value.kind != Kind::array) return invalid_type(value, "a sequence", ctx);
    std::vector<T> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
        auto r = element(item);
        if (!r) {
            ReadError err = std::move(r).error();
            attach_span(err, item);
            return err;
        }
        out.push_back(std::move(r).value());
    }
    return out;
}

// Entries of a table in ascending order of their keys, compared byte by byte.
std::vector<const Entry*> sorted_entries(const Value& table);
// Entries in `order`.
std::vector<const Entry*> entries_in(const Value& table, KeyOrder order);

// A map: a table whose entries are read in ascending key order, each key going into the error
// path. In the strict mode a date-time is a table holding one entry, its text under kDatetimeKey.
template <typename T>
ReadResult<std::map<std::string, T>> read_map(const Value& value,
                                              const std::function<ReadResult<T>(const Value&)>& element,
                                              const ReadContext& ctx = {}) {
    std::map<std::string, T> out;
    if (value.kind == Kind::datetime && ctx.mode == Mode::strict) {
        Value text = Value::make_string(value.text);
        text.span = value.span;
        auto r = within(kDatetimeKey, text, element(text));
        if (!r) return std::move(r).error();
        out.emplace(std::string(kDatetimeKey), std::move(r).value());
        return out;
    }
    if (value.kind != Kind::table) return invalid_type(value, "a map", ctx);
    for (const Entry* e : sorted_entries(value)) {
        auto r = within(e->key, e->value, element(e->value));
        if (!r) return std::move(r).error();
        out.emplace(e->key, std::move(r).value());
    }
    return out;
}

// An enumeration value: a variant name as a string, or a table with exactly one entry whose key is
// the variant and whose value is its content. The lenient mode takes the string form only.
struct Variant {
    std::size_t index = 0;
    const Value* content = nullptr;  // null for the string form
};
// `unit` lists, per variant, whether it has no content (its table form then needs an empty table
// or array); empty means every variant is without content.
ReadResult<Variant> read_variant(const Value& value, std::span<const std::string_view> names,
                                 const std::vector<bool>& unit = {}, const ReadContext& ctx = {});

// How a record reader departs from the common rules.
struct RecordRules {
    bool refuse_unknown = false;
    KeyOrder order = KeyOrder::sorted;
    // An array longer than the record: an error instead of the extra elements being ignored.
    bool refuse_long_arrays = false;
    // The invalid-length error of a short array names the number of elements given instead of
    // the position of the first required key left without one.
    bool length_counts_elements = false;
};

// A record. Fields are declared in order; reading fills each present one through its callback.
class RecordReader {
public:
    using Field = std::function<ReadResult<void>(const Value&)>;

    explicit RecordReader(std::string_view name, RecordRules rules = {}, ReadContext ctx = {})
        : name_(name), rules_(rules), ctx_(ctx) {}
    RecordReader(std::string_view name, bool refuse_unknown) : RecordReader(name, RecordRules{refuse_unknown}) {}

    // A field read by `read`; `absent` runs when the key is not there (null: the key is required).
    RecordReader& field(std::string_view key, Field read, std::function<void()> absent = {});
    // A field that the array form must give even though it may be absent from a table.
    RecordReader& required_in_array();

    // Reads a table entry by entry, an array by position, a date-time (strict mode) as a table
    // holding one unknown key; anything else is an invalid type.
    ReadResult<void> read(const Value& value) const;

private:
    struct Slot {
        std::string_view key;
        Field read;
        std::function<void()> absent;
        bool array_required = false;
    };
    ReadResult<void> take(std::vector<bool>& filled, std::string_view key, const Value& value) const;
    ReadResult<void> finish(std::vector<bool>& filled, std::optional<std::size_t> found_elements) const;

    std::string name_;
    RecordRules rules_;
    ReadContext ctx_;
    std::vector<Slot> slots_;
};

// Reads a whole text the way the strict readers do: the document first (integers up to 128 bits,
// so that unsigned 64-bit targets can be checked), then `root` on its root table; a failure
// carries the text as its source.
template <typename T>
ReadResult<T> read_text(std::string_view text, const std::function<ReadResult<T>(const Value&)>& root) {
    ParseOptions options;
    options.wide_integers = true;
    auto doc = parse(text, options);
    if (!doc) return std::move(doc).error();
    auto r = root(*doc);
    if (!r) {
        ReadError err = std::move(r).error();
        err.source.assign(text);
        return err;
    }
    return r;
}

}  // namespace quorvel::toml
