// Reading a row's configuration table into its record: fields by name or by position, defaults,
// and the keys that name no field, which are reported instead of vanishing unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/record.hpp"
#include "plexus/row_config.hpp"

namespace quorvel::plexus {

class Context;

namespace row_config {

// A record is a struct with `static constexpr std::string_view kName` and
// `template <class F> static void fields(F& f)` calling, per field in order, `f("key", &R::member)`
// (defaulted or optional: the member's initial value stands when the key is absent) or
// `f.required("key", &R::member)`.
template <class R>
concept Record = requires { R::kName; };

// An enumeration written as text: `enum_spellings(E{})`, found by argument-dependent lookup,
// returns the accepted spellings in the order of the enumerators.
template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) { enum_spellings(e); };

// A JSON-valued field; null when absent.
using JsonHandle = std::shared_ptr<const nlohmann::ordered_json>;

// A key that named no field of its record and was skipped with its value.
struct SkippedKey {
    std::string path;    // with the fields and list positions above it: "script[0].calls[1].nmae"
    std::string record;  // the record it was read into
    std::optional<std::string> suggestion;  // the one field name close to it
    bool operator==(const SkippedKey&) const = default;
};

template <class R>
struct Read {
    R record;
    std::vector<SkippedKey> skipped;
};

// Field-name recognition: the position of the field `key` names; nothing means "ignore".
std::optional<std::size_t> field_position(std::span<const std::string_view> names, std::string_view key);
// The field name that `key` most likely misspells (letters swapped, dropped, added or changed,
// case or '-' for '_'), when exactly one field name is that close.
std::optional<std::string_view> closest_field(std::span<const std::string_view> names, std::string_view key);

namespace detail {

struct Walk {
    std::vector<SkippedKey> skipped;
    std::vector<std::string> path;  // field names and "[i]" list positions
    std::string path_to(std::string_view key) const;
};

template <class R>
struct NameCollector {
    std::vector<std::string_view> names;
    template <class T>
    void operator()(std::string_view key, T R::*) { names.push_back(key); }
    template <class T>
    void required(std::string_view key, T R::*) { names.push_back(key); }
};

void note_skipped(const toml::Value& table, std::span<const std::string_view> names, std::string_view record,
                  Walk& walk);
toml::ReadResult<void> read_json_field(const toml::Value& value, JsonHandle& out);
toml::ReadResult<void> read_table_field(const toml::Value& value, RowConfig& out);

}  // namespace detail

template <Record R>
const std::vector<std::string_view>& field_names() {
    static const std::vector<std::string_view> names = [] {
        detail::NameCollector<R> collector;
        R::fields(collector);
        return collector.names;
    }();
    return names;
}

namespace detail {

template <Record R>
toml::ReadResult<void> read_into(const toml::Value& value, R& record, Walk& walk);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
toml::ReadResult<void> read_value(const toml::Value& value, T& out, Walk& walk) {
    auto take = [&out](auto result) -> toml::ReadResult<void> {
        if (!result) return std::move(result).error();
        out = std::move(result).value();
        return {};
    };
    if constexpr (std::is_same_v<T, bool>) {
        return take(toml::read_bool(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return take(toml::read_string(value));
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
        return take(toml::read_integer<T>(value));
    } else if constexpr (std::is_same_v<T, float>) {
        if (value.kind != toml::Kind::floating && value.kind != toml::Kind::integer)
            return toml::invalid_type(value, "f32");
        auto wide = toml::read_float(value);  // integers accepted
        if (!wide) return std::move(wide).error();
        out = static_cast<float>(*wide);
        return {};
    } else if constexpr (std::is_same_v<T, JsonHandle>) {
        return read_json_field(value, out);
    } else if constexpr (std::is_same_v<T, RowConfig>) {
        return read_table_field(value, out);
    } else if constexpr (Enumeration<T>) {
        const auto spellings = enum_spellings(T{});
        std::vector<std::string_view> names(spellings.begin(), spellings.end());
        auto variant = toml::read_variant(value, names);
        if (!variant) return std::move(variant).error();
        out = static_cast<T>(variant->index);
        return {};
    } else if constexpr (is_optional<T>::value) {
        typename T::value_type inner{};
        if (auto r = read_value(value, inner, walk); !r) return r;
        out = std::move(inner);
        return {};
    } else if constexpr (is_vector<T>::value) {
        if (!value.is_array()) return toml::invalid_type(value, "a sequence");
        T items;
        items.reserve(value.items.size());
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            typename T::value_type item{};
            walk.path.push_back("[" + std::to_string(i) + "]");
            auto r = read_value(value.items[i], item, walk);
            walk.path.pop_back();
            if (!r) {
                if (!r.error().span) r.error().span = value.items[i].span;
                return r;
            }
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    } else {
        static_assert(Record<T>, "no reading rule for this field type");
        return read_into(value, out, walk);
    }
}

template <class R>
struct FieldBinder {
    toml::RecordReader& reader;
    R& record;
    Walk& walk;

    template <class T>
    void operator()(std::string_view key, T R::*member) { bind(key, member, /*required=*/false); }
    template <class T>
    void required(std::string_view key, T R::*member) { bind(key, member, /*required=*/true); }

private:
    template <class T>
    void bind(std::string_view key, T R::*member, bool required) {
        auto read = [rec = &record, w = &walk, key, member](const toml::Value& v) -> toml::ReadResult<void> {
            w->path.emplace_back(key);
            auto r = read_value(v, rec->*member, *w);
            w->path.pop_back();
            return r;
        };
        if (required) {
            reader.field(key, std::move(read));
        } else {
            reader.field(key, std::move(read), [] {});
        }
    }
};

// Row records take a table's entries as written, refuse arrays longer than the record, and count
// the elements given when a short array leaves a required field empty.
toml::RecordRules row_rules();

// A record declaring `static constexpr bool kRefuseUnknown = true` fails on a key that names none
// of its fields instead of skipping it.
template <class R>
constexpr bool refuses_unknown() {
    if constexpr (requires { R::kRefuseUnknown; }) return R::kRefuseUnknown;
    return false;
}

template <Record R>
toml::ReadResult<void> read_into(const toml::Value& value, R& record, Walk& walk) {
    const auto& names = field_names<R>();
    toml::RecordRules rules = row_rules();
    rules.refuse_unknown = refuses_unknown<R>();
    if (value.is_table() && !rules.refuse_unknown) note_skipped(value, names, R::kName, walk);
    toml::RecordReader reader(R::kName, rules);
    FieldBinder<R> binder{reader, record, walk};
    R::fields(binder);
    return reader.read(value);
}

const toml::Value& empty_table();

}  // namespace detail

// Reads `value` (a table, an array in field order, or anything else as an invalid type) into R.
template <Record R>
toml::ReadResult<Read<R>> read_record(const toml::Value& value) {
    detail::Walk walk;
    R record{};
    if (auto r = detail::read_into(value, record, walk); !r) return std::move(r).error();
    return Read<R>{std::move(record), std::move(walk.skipped)};
}

// A row entry's configuration; no table reads as an empty one.
template <Record R>
toml::ReadResult<Read<R>> read_record(const RowConfig& config) {
    return read_record<R>(config.table() ? *config.table() : detail::empty_table());
}

// The reader's message of a configuration error, with the key path when it has one.
std::string reading_message(const toml::ReadError& error);

// "row `{row}` ignores configuration key `{path}`, which is not a field of {record}" (with no row:
// "row tree layer ignores key ...") and, when a field name is close, "; did you mean `{field}`?".
std::string skipped_key_warning(std::string_view row, const SkippedKey& key);

// Logs one warning per skipped key, naming the mounting row (its fiber's label).
void report_skipped(const Context& ctx, std::span<const SkippedKey> skipped);

// What a row's mount calls: the record, or `prefix` followed by the reader's message; skipped
// keys are logged as warnings.
template <Record R>
Result<R> read_for_mount(const Context& ctx, const RowConfig& config, std::string_view prefix = "bad config: ") {
    auto read = read_record<R>(config);
    if (!read) return Error(ErrorKind::invalid_data, std::string(prefix) + reading_message(read.error()));
    report_skipped(ctx, read->skipped);
    return std::move(read->record);
}

}  // namespace row_config

}  // namespace quorvel::plexus
