// The shared reading rules of the configuration readers: value kinds, integers, enumerations,
// records (as tables, arrays or date-times) and named-entry maps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/toml/read_error.hpp"
#include "base/toml/value.hpp"

namespace quorvel::config::detail {

using toml::ReadError;
using toml::Value;

// Strict follows every rule as is. Lenient is the run-time reading over a parsed value: a
// date-time is taken as its text wherever text is wanted, and an enumeration must be a string.
enum class Mode { strict, lenient };

struct Ctx {
    Mode mode = Mode::strict;
    // Set while reading a value that may hold a credential: errors then name kinds only.
    bool secret = false;
};

// Thrown inside a read and caught by the entry point; never leaves this component.
struct Failure {
    ReadError error;
    // Raised while reading a credential-bearing value: its display must not show the line.
    bool secret = false;
};

// The key a date-time is seen under when a table is wanted.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

[[noreturn]] void fail(std::string message);

// What was found, in the words of the invalid-type error: `string "x"`, "integer `1`", "map"...
std::string unexpected(const Value& value, const Ctx& ctx);
[[noreturn]] void invalid_type(const Value& value, std::string_view expected, const Ctx& ctx);

bool read_bool(const Value& value, const Ctx& ctx);
std::string read_string(const Value& value, const Ctx& ctx);
std::uint64_t read_u64(const Value& value, const Ctx& ctx, std::string_view type_name = "u64");
std::uint32_t read_u32(const Value& value, const Ctx& ctx);
std::int64_t read_i64(const Value& value, const Ctx& ctx);
// An unsigned integer in [min, max]; `type_name` is what the errors say was expected.
std::uint64_t read_unsigned(const Value& value, const Ctx& ctx, std::uint64_t min, std::uint64_t max,
                            std::string_view type_name);
std::vector<std::string> read_string_list(const Value& value, const Ctx& ctx);
// The index of the variant named, in declaration order.
std::size_t read_enum(const Value& value, std::span<const std::string_view> names, const Ctx& ctx);
// A section's enumeration: as read_enum, except that the lenient reading refuses every value
// that is neither a string nor a table with "invalid type: unit variant, expected string only".
std::size_t read_word(const Value& value, std::span<const std::string_view> names, const Ctx& ctx);

// "unknown field `x`, expected one of `a`, `b`" and its shorter forms.
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);

// The entries of a table in ascending byte order of their keys.
std::vector<const toml::Entry*> sorted_entries(const Value& table);

// Runs `read`, putting `key` in front of a failure's key path (and the value's span when it
// has none yet).
template <class F>
auto within(std::string_view key, const Value& value, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (Failure& failure) {
        failure.error.within(std::string(key), value.span);
        throw;
    }
}

template <class R>
struct Field {
    std::string_view name;
    void (*read)(const Value& value, R& record, const Ctx& ctx);
    bool required = false;
    bool secret = false;
    // Required only when the record is written as an array.
    bool array_required = false;
};

template <class R>
struct RecordSpec {
    std::string_view name;  // "ProviderConfig"
    std::span<const Field<R>> fields;
    bool refuse_unknown = false;
};

std::string struct_expected(std::string_view name);
std::string struct_with_elements(std::string_view name, std::size_t count);

// Reads a record from a table, an array (by position) or a date-time; refuses scalars.
// `record` starts at the values of absent keys.
template <class R>
R read_record(const Value& value, const RecordSpec<R>& spec, const Ctx& ctx, R record = R{}) {
    const auto& fields = spec.fields;
    auto field_ctx = [&](const Field<R>& field) {
        Ctx c = ctx;
        c.secret = c.secret || field.secret;
        return c;
    };
    if (value.kind == toml::Kind::array) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < value.items.size()) {
                const Value& item = value.items[i];
                try {
                    fields[i].read(item, record, field_ctx(fields[i]));
                } catch (Failure& failure) {
                    if (!failure.error.span) failure.error.span = item.span;
                    failure.secret = failure.secret || fields[i].secret;
                    throw;
                }
            } else if (fields[i].required || fields[i].array_required) {
                fail("invalid length " + std::to_string(i) + ", expected " +
                     struct_with_elements(spec.name, fields.size()));
            }
        }
        return record;
    }
    bool as_table = value.kind == toml::Kind::table ||
                    (value.kind == toml::Kind::datetime && ctx.mode == Mode::strict);
    if (!as_table) invalid_type(value, struct_expected(spec.name), ctx);

    std::vector<bool> filled(fields.size(), false);
    auto take = [&](std::string_view key, const Value& item) {
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == key) {
                index = i;
                break;
            }
        }
        if (index == fields.size()) {
            if (spec.refuse_unknown) {
                std::vector<std::string_view> names;
                for (const auto& f : fields) names.push_back(f.name);
                fail(unknown_field_message(key, names));
            }
            return;
        }
        if (filled[index]) fail("duplicate field `" + std::string(key) + "`");
        try {
            within(key, item, [&] { fields[index].read(item, record, field_ctx(fields[index])); });
        } catch (Failure& failure) {
            failure.secret = failure.secret || fields[index].secret;
            throw;
        }
        filled[index] = true;
    };
    if (value.kind == toml::Kind::datetime) {
        Value text = Value::make_string(value.text);
        text.span = value.span;
        take(kDatetimeKey, text);
    } else {
        for (const toml::Entry* entry : sorted_entries(value)) take(entry->key, entry->value);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!filled[i] && fields[i].required) {
            fail("missing field `" + std::string(fields[i].name) + "`");
        }
    }
    return record;
}

// Reads a table of named entries; each entry's name goes in front of its failures.
template <class R, class ReadEntry>
std::unordered_map<std::string, R> read_named_map(const Value& value, ReadEntry&& read_entry,
                                                  const Ctx& ctx) {
    std::unordered_map<std::string, R> out;
    if (value.kind == toml::Kind::datetime && ctx.mode == Mode::strict) {
        Value text = Value::make_string(value.text);
        text.span = value.span;
        out[std::string(kDatetimeKey)] =
            within(kDatetimeKey, text, [&] { return read_entry(text, ctx); });
        return out;
    }
    if (value.kind != toml::Kind::table) invalid_type(value, "a map", ctx);
    for (const toml::Entry* entry : sorted_entries(value)) {
        out[entry->key] = within(entry->key, entry->value, [&] { return read_entry(entry->value, ctx); });
    }
    return out;
}

}  // namespace quorvel::config::detail
