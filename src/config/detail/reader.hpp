// The configuration readers' side of the shared TOML reading rules: the rules themselves live in
// base/toml/reader; here they are bound to the section readers, which stop at the first failure
// by throwing it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/toml/reader.hpp"
#include "config/secret_mask.hpp"

namespace quorvel::config::detail {

using toml::kDatetimeKey;
using toml::Mode;
using toml::ReadError;
using toml::sorted_entries;
using toml::Value;
// Keys of the file that no record knows, found while reading leniently.
struct UnknownKeys {
    std::vector<std::string> path;  // where the reader is now, from the root
    std::vector<std::pair<std::string, std::optional<std::string>>> found;  // path, close key name
};

// Its own type, so that calls with it pick the throwing readers below over the base ones.
struct Ctx : toml::ReadContext {
    UnknownKeys* unknown = nullptr;  // set when unknown keys are to be collected
};

// Puts `key` on the unknown-key path for as long as it lives.
class KeyScope {
public:
    KeyScope(const Ctx& ctx, std::string_view key) : unknown_(ctx.unknown) {
        if (unknown_) unknown_->path.emplace_back(key);
    }
    ~KeyScope() {
        if (unknown_) unknown_->path.pop_back();
    }
    KeyScope(const KeyScope&) = delete;
    KeyScope& operator=(const KeyScope&) = delete;

private:
    UnknownKeys* unknown_;
};

template <class R>
struct RecordSpec;
// Notes the keys of `table` that are no field of the record (with a close field name).
template <class R>
void note_unknown_keys(const Value& table, const RecordSpec<R>& spec, const Ctx& ctx);

// Thrown inside a read and caught by the entry point; never leaves this component.
struct Failure {
    ReadError error;
};

[[noreturn]] void fail(std::string message);
[[noreturn]] void fail(ReadError error);

// The value of a base reading rule, or its failure thrown.
template <class T>
T take(toml::ReadResult<T> result) {
    if (!result) fail(std::move(result).error());
    return std::move(result).value();
}

// Runs a throwing reader and hands its failure back as a result.
template <class F>
auto caught(F&& read) -> toml::ReadResult<decltype(read())> {
    try {
        return read();
    } catch (Failure& failure) {
        return std::move(failure.error);
    }
}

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
    // Required only when the record is written as an array.
    bool array_required = false;
};

template <class R>
struct RecordSpec {
    std::string_view name;  // "ProviderConfig"
    std::span<const Field<R>> fields;
    bool refuse_unknown = false;
};

std::optional<std::string> closest_key(std::span<const std::string_view> names, std::string_view key);

// Notes the keys of `table` not among `names` (with a close name).
void note_unknown_keys(const Value& table, std::span<const std::string_view> names, const Ctx& ctx);

template <class R>
void note_unknown_keys(const Value& table, const RecordSpec<R>& spec, const Ctx& ctx) {
    std::vector<std::string_view> names;
    for (const Field<R>& field : spec.fields) names.push_back(field.name);
    note_unknown_keys(table, names, ctx);
}

// Reads a record by the common rules (a table in ascending key order, an array by position with
// extra elements ignored, a date-time as a table with one unknown key). `record` starts at the
// values of absent keys.
template <class R>
R read_record(const Value& value, const RecordSpec<R>& spec, const Ctx& ctx, R record = R{}) {
    toml::RecordRules rules;
    rules.refuse_unknown = spec.refuse_unknown;
    toml::RecordReader reader(spec.name, rules, ctx);
    for (const Field<R>& field : spec.fields) {
        Ctx field_ctx = ctx;
        // Messages about a credential name its kind, never its value.
        field_ctx.secret = ctx.secret || secret_key(field.name);
        auto read = [&record, &field, field_ctx](const Value& v) -> toml::ReadResult<void> {
            KeyScope scope(field_ctx, field.name);
            auto r = caught([&] { field.read(v, record, field_ctx); return true; });
            if (r) return {};
            return std::move(r).error();
        };
        reader.field(field.name, std::move(read), field.required ? std::function<void()>{} : [] {});
        if (field.array_required) reader.required_in_array();
    }
    if (ctx.unknown && value.is_table()) note_unknown_keys(value, spec, ctx);
    if (auto r = reader.read(value); !r) throw Failure{std::move(r).error()};
    return record;
}

// Reads a table of named entries; each entry's name goes in front of its failures.
template <class R, class ReadEntry>
std::unordered_map<std::string, R> read_named_map(const Value& value, ReadEntry&& read_entry, const Ctx& ctx) {
    // The entries come in ascending order of their names, which is how the base reader takes them.
    std::vector<std::string> names;
    if (value.is_table()) {
        for (const toml::Entry* e : sorted_entries(value)) names.push_back(e->key);
    }
    std::size_t next = 0;
    std::function<toml::ReadResult<R>(const Value&)> entry = [&](const Value& v) {
        std::optional<KeyScope> scope;
        if (next < names.size()) scope.emplace(ctx, names[next++]);
        return caught([&] { return read_entry(v, ctx); });
    };
    auto read = toml::read_map<R>(value, entry, ctx);
    if (!read) throw Failure{std::move(read).error()};
    std::unordered_map<std::string, R> out;
    for (auto& [name, item] : *read) out.emplace(name, std::move(item));
    return out;
}

}  // namespace quorvel::config::detail
