// Strict typed reading of document values into records: key matching, defaults, errors with paths.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/toml/document.hpp"

namespace quorvel::toml {

// The failure of a typed read at `value` (its span attached when known).
ReadError read_failure(std::string message, const Value* value = nullptr);
// "invalid type: <found>, expected <expected>".
ReadError invalid_type(const Value& found, std::string_view expected);
// How a value is named in messages: `string "x"`, "integer `5`", "sequence", "map", ...
std::string describe(const Value& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

ReadResult<bool> read_bool(const Value& value);
ReadResult<std::string> read_string(const Value& value);
ReadResult<double> read_float(const Value& value);

// An integer of any notation, checked against the target type's range (named in errors).
ReadResult<__int128> read_wide_integer(const Value& value, std::string_view type, __int128 min, __int128 max,
                                       bool non_zero);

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
ReadResult<Int> read_integer(const Value& value, bool non_zero = false) {
    auto r = read_wide_integer(value, integer_type_name<Int>(), std::numeric_limits<Int>::min(),
                               std::numeric_limits<Int>::max(), non_zero);
    if (!r) return std::move(r).error();
    return static_cast<Int>(*r);
}

// A list: an array (of tables too), each element read in order.
template <typename T>
ReadResult<std::vector<T>> read_list(const Value& value, const std::function<ReadResult<T>(const Value&)>& element) {
    if (value.kind != Kind::array) return invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
        auto r = element(item);
        if (!r) return std::move(r).error();
        out.push_back(std::move(r).value());
    }
    return out;
}

// Entries of a table in ascending order of their keys, compared byte by byte.
std::vector<const Entry*> sorted_entries(const Value& table);

// A map: a table whose entries are read in ascending key order; the key goes into the error path.
template <typename T>
ReadResult<std::map<std::string, T>> read_map(const Value& value,
                                              const std::function<ReadResult<T>(const Value&)>& element) {
    if (value.kind != Kind::table) return invalid_type(value, "a map");
    std::map<std::string, T> out;
    for (const Entry* e : sorted_entries(value)) {
        auto r = element(e->value);
        if (!r) {
            ReadError err = std::move(r).error();
            err.within(e->key, e->value.span);
            return err;
        }
        out.emplace(e->key, std::move(r).value());
    }
    return out;
}

// An enumeration value: a variant name as a string, or a table with exactly one entry whose key is
// the variant and whose value is its content.
struct Variant {
    std::size_t index = 0;
    const Value* content = nullptr;  // null for the string form
};
// `unit` lists, per variant, whether it has no content (its table form then needs an empty table
// or array); empty means every variant is without content.
ReadResult<Variant> read_variant(const Value& value, const std::vector<std::string_view>& names,
                                 const std::vector<bool>& unit = {});

// A record. Fields are declared in order; reading fills each present one through its callback.
class RecordReader {
public:
    using Field = std::function<std::optional<ReadError>(const Value&)>;

    RecordReader(std::string_view name, bool deny_unknown = false) : name_(name), deny_unknown_(deny_unknown) {}

    // A field read by `read`; `absent` runs when the key is not there (null: the key is required).
    RecordReader& field(std::string_view key, Field read, std::function<void()> absent = {});
    // A field that the array form must give even though it may be absent from a table.
    RecordReader& required_in_array();

    // Reads a table entry by entry (ascending key order), an array by position, a date-time as a
    // table holding one unknown key; anything else is an invalid type.
    std::optional<ReadError> read(const Value& value) const;

private:
    struct Slot {
        std::string_view key;
        Field read;
        std::function<void()> absent;
        bool array_required = false;
    };
    std::optional<ReadError> finish(std::vector<bool>& filled, std::optional<std::size_t> found_elements) const;

    std::string name_;
    bool deny_unknown_;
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

// The key a date-time shows when read as a record.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

}  // namespace quorvel::toml
