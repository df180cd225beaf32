// The base reading rules as the throwing calls of the configuration section readers.
#include "config/detail/reader.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"

namespace quorvel::config::detail {

// Turns the result-returning TOML rules into calls that give a plain value or throw Failure, so
// section readers need no check after each step. The readers end in take, which unwraps a value or
// throws its error. A failure made from a message alone carries nothing else; `within` adds key
// and span as it unwinds.
void fail(std::string message) { throw Failure{ReadError{std::move(message), std::nullopt, {}, {}}}; }

void fail(ReadError error) { throw Failure{std::move(error)}; }

std::optional<std::string> closest_key(std::span<const std::string_view> names, std::string_view key) {
    auto close = text::closest_name(names, key);
    if (!close) return std::nullopt;
    return std::string(*close);
}

// Requires ctx.unknown to be set, as it is dereferenced unchecked; callers test it first. Keys are
// only recorded, never refused.
void note_unknown_keys(const Value& table, std::span<const std::string_view> names, const Ctx& ctx) {
    for (const toml::Entry& entry : table.entries()) {
        if (std::find(names.begin(), names.end(), entry.key) != names.end()) continue;
        // Works on a copy, since the shared path belongs to the open KeyScopes. With path `goal`,
        // `recovery` and key `x`, the noted name is `goal.recovery.x`.
        std::vector<std::string> path = ctx.unknown->path;
        path.push_back(entry.key);
        std::string joined;
        for (const std::string& part : path) joined += (joined.empty() ? "" : ".") + part;
        ctx.unknown->found.emplace_back(std::move(joined), closest_key(names, entry.key));
    }
}

void invalid_type(const Value& value, std::string_view expected, const Ctx& ctx) {
    fail(toml::invalid_type(value, expected, ctx));
}

bool read_bool(const Value& value, const Ctx& ctx) { return take(toml::read_bool(value, ctx)); }

std::string read_string(const Value& value, const Ctx& ctx) { return take(toml::read_string(value, ctx)); }

std::uint64_t read_u64(const Value& value, const Ctx& ctx, std::string_view type_name) {
    return read_unsigned(value, ctx, 0, std::numeric_limits<std::uint64_t>::max(), type_name);
}

std::uint32_t read_u32(const Value& value, const Ctx& ctx) {
    return take(toml::read_integer<std::uint32_t>(value, /*non_zero=*/false, ctx));
}

std::int64_t read_i64(const Value& value, const Ctx& ctx) {
    return take(toml::read_integer<std::int64_t>(value, /*non_zero=*/false, ctx));
}

std::uint64_t read_unsigned(const Value& value, const Ctx& ctx, std::uint64_t min, std::uint64_t max,
                            std::string_view type_name) {
    // Zero is excluded through min alone, as a caller passing 1 does. The cast back loses nothing
    // because max is itself a 64-bit value.
    return static_cast<std::uint64_t>(
        take(toml::read_wide_integer(value, type_name, min, max, /*non_zero=*/false, ctx)));
}

std::vector<std::string> read_string_list(const Value& value, const Ctx& ctx) {
    // Returns the base result instead of throwing, as read_list expects; take then throws the
    // list's failure.
    std::function<toml::ReadResult<std::string>(const Value&)> item = [&](const Value& v) {
        return toml::read_string(v, ctx);
    };
    return take(toml::read_list<std::string>(value, item, ctx));
}

// Gives a position, not an enumerator, so callers that cast it depend on the order of `names`.
std::size_t read_enum(const Value& value, std::span<const std::string_view> names, const Ctx& ctx) {
    return take(toml::read_variant(value, names, {}, ctx)).index;
}

std::size_t read_word(const Value& value, std::span<const std::string_view> names, const Ctx& ctx) {
    // Must come before read_enum, so that this message is the one reported. Strings and tables
    // pass on, and so does every kind when the mode is not lenient.
    if (ctx.mode == Mode::lenient && value.kind != toml::Kind::string && value.kind != toml::Kind::table) {
        fail("invalid type: unit variant, expected string only");
    }
    return read_enum(value, names, ctx);
}

}  // namespace quorvel::config::detail
