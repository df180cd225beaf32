// Value readers and error texts shared by every configuration record reader.
#include "config/detail/reader.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

namespace quorvel::config::detail {
namespace {

std::string int128_text(__int128 v) {
    if (v == 0) return "0";
    bool negative = v < 0;
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1
                                           : static_cast<unsigned __int128>(v);
    std::string digits;
    while (magnitude > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    if (negative) digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// Rust-style debug quoting of a string, as the invalid-type error shows it.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out.push_back(ch);
            }
        }
    }
    return out + "\"";
}

constexpr __int128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr __int128 kU64Max = std::numeric_limits<std::uint64_t>::max();

// Checks that an integer fits [min, max] of the target; the errors of the 64-bit hand-over.
__int128 integer_in(const Value& value, const Ctx& ctx, __int128 min, __int128 max,
                    std::string_view type_name) {
    if (value.kind != toml::Kind::integer) invalid_type(value, type_name, ctx);
    __int128 v = value.integer;
    if (v < kI64Min || v > kU64Max) {
        std::string what = ctx.secret ? "integer" : "integer `" + int128_text(v) + "` as " +
                                                        (v < 0 ? "i128" : "u128");
        fail("invalid type: " + what + ", expected " + std::string(type_name));
    }
    if (v < min || v > max) {
        std::string what = ctx.secret ? "integer" : "integer `" + int128_text(v) + "`";
        fail("invalid value: " + what + ", expected " + std::string(type_name));
    }
    return v;
}

std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) {
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::size_t variant_index(std::string_view name, std::span<const std::string_view> names,
                          const Ctx& ctx) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    std::string shown = ctx.secret ? std::string("value") : "`" + std::string(name) + "`";
    fail("unknown variant " + shown + ", expected " + one_of(names));
}

}  // namespace

void fail(std::string message) {
    throw Failure{ReadError{std::move(message), std::nullopt, {}, {}}};
}

std::string unexpected(const Value& value, const Ctx& ctx) {
    switch (value.kind) {
    case toml::Kind::string:
        return ctx.secret ? "string" : "string " + quoted(value.text);
    case toml::Kind::integer: {
        if (ctx.secret) return "integer";
        std::string text = "integer `" + int128_text(value.integer) + "`";
        if (value.integer < kI64Min || value.integer > kU64Max)
            text += value.integer < 0 ? " as i128" : " as u128";
        return text;
    }
    case toml::Kind::floating:
        return ctx.secret ? "floating point" : "floating point `" + float_text(value.floating) + "`";
    case toml::Kind::boolean:
        return ctx.secret ? "boolean" : std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case toml::Kind::datetime:
        if (ctx.mode == Mode::strict) return "map";
        return ctx.secret ? "string" : "string " + quoted(value.text);
    case toml::Kind::array: return "sequence";
    case toml::Kind::table: return "map";
    }
    return "value";
}

void invalid_type(const Value& value, std::string_view expected, const Ctx& ctx) {
    fail("invalid type: " + unexpected(value, ctx) + ", expected " + std::string(expected));
}

bool read_bool(const Value& value, const Ctx& ctx) {
    if (value.kind != toml::Kind::boolean) invalid_type(value, "a boolean", ctx);
    return value.boolean;
}

std::string read_string(const Value& value, const Ctx& ctx) {
    if (value.kind == toml::Kind::string) return value.text;
    if (value.kind == toml::Kind::datetime && ctx.mode == Mode::lenient) return value.text;
    invalid_type(value, "a string", ctx);
}

std::uint64_t read_u64(const Value& value, const Ctx& ctx, std::string_view type_name) {
    return static_cast<std::uint64_t>(integer_in(value, ctx, 0, kU64Max, type_name));
}

std::uint32_t read_u32(const Value& value, const Ctx& ctx) {
    return static_cast<std::uint32_t>(
        integer_in(value, ctx, 0, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::int64_t read_i64(const Value& value, const Ctx& ctx) {
    return static_cast<std::int64_t>(integer_in(value, ctx, kI64Min, kI64Max, "i64"));
}

std::uint64_t read_unsigned(const Value& value, const Ctx& ctx, std::uint64_t min, std::uint64_t max,
                            std::string_view type_name) {
    return static_cast<std::uint64_t>(integer_in(value, ctx, min, max, type_name));
}

std::vector<std::string> read_string_list(const Value& value, const Ctx& ctx) {
    if (value.kind != toml::Kind::array) invalid_type(value, "a sequence", ctx);
    std::vector<std::string> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
        try {
            out.push_back(read_string(item, ctx));
        } catch (Failure& failure) {
            if (!failure.error.span) failure.error.span = item.span;
            throw;
        }
    }
    return out;
}

std::size_t read_enum(const Value& value, std::span<const std::string_view> names, const Ctx& ctx) {
    if (value.kind == toml::Kind::string) return variant_index(value.text, names, ctx);
    if (ctx.mode == Mode::lenient) {
        if (value.kind == toml::Kind::datetime) {
            fail("invalid type: datetime `" + value.text + "`, expected string only");
        }
        invalid_type(value, "string only", ctx);
    }
    if (value.kind == toml::Kind::datetime) return variant_index(kDatetimeKey, names, ctx);
    if (value.kind != toml::Kind::table) fail("wanted string or table");
    if (value.entries.empty()) fail("wanted exactly 1 element, found 0 elements");
    if (value.entries.size() > 1) fail("wanted exactly 1 element, more than 1 element");
    const toml::Entry& entry = value.entries.front();
    std::size_t index = variant_index(entry.key, names, ctx);
    const Value& content = entry.value;
    bool empty = (content.kind == toml::Kind::table && content.entries.empty()) ||
                 (content.kind == toml::Kind::array && content.items.empty());
    if (!empty) {
        try {
            fail("expected empty table or empty array");
        } catch (Failure& failure) {
            failure.error.span = content.span;
            throw;
        }
    }
    return index;
}

std::size_t read_word(const Value& value, std::span<const std::string_view> names, const Ctx& ctx) {
    if (ctx.mode == Mode::lenient && value.kind != toml::Kind::string &&
        value.kind != toml::Kind::table) {
        fail("invalid type: unit variant, expected string only");
    }
    return read_enum(value, names, ctx);
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
    std::string out = "unknown field `" + std::string(key) + "`, ";
    if (names.empty()) return out + "there are no fields";
    return out + "expected " + one_of(names);
}

std::vector<const toml::Entry*> sorted_entries(const Value& table) {
    std::vector<const toml::Entry*> out;
    out.reserve(table.entries.size());
    for (const auto& entry : table.entries) out.push_back(&entry);
    std::stable_sort(out.begin(), out.end(),
                     [](const toml::Entry* a, const toml::Entry* b) { return a->key < b->key; });
    return out;
}

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }

std::string struct_with_elements(std::string_view name, std::size_t count) {
    return "struct " + std::string(name) + " with " + std::to_string(count) + " elements";
}

}  // namespace quorvel::config::detail
