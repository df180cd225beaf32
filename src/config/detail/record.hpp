// Record descriptions: one key table per configuration record (key name, member, kind, when the
// view shows it, whether it is required), from which the reader, the JSON view (and so the
// writer) and the conversions between records are all driven. Defaults are the members' own
// initialisers. The view's side is in record_view.hpp, which alone needs the JSON library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/detail/reader.hpp"
#include "config/provider.hpp"

namespace quorvel::config::detail {

template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
    using record = R;
    using type = T;
};
template <auto M>
using record_of = typename member_traits<std::remove_cv_t<decltype(M)>>::record;
template <auto M>
using member_of = typename member_traits<std::remove_cv_t<decltype(M)>>::type;

template <class T>
struct unwrap_optional {
    using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
    using type = T;
};
template <class T>
using value_of = typename unwrap_optional<T>::type;

// When the JSON view (and the file the writer lays out from it) holds a key.
enum class Show : std::uint8_t {
    always,          // as it is; an unset optional as null
    when_set,        // only when the optional is set
    when_positive,   // only when the optional is set and not zero
    unless_default,  // only when it differs from the member's initial value
    hidden,          // never: the record is written by hand or not at all
};

enum class Need : std::uint8_t { optional, required, in_array };
inline constexpr Need required = Need::required;

HeaderMap read_headers(const Value& value, const Ctx& ctx);
// Text sent as a request header's value: without control characters.
std::string read_header_value(const Value& value, const Ctx& ctx);
// An API key: text without control characters.
Secret read_api_key(const Value& value, const Ctx& ctx);

// --- Kinds: how a value is read (the view's half is in record_view.hpp) ---

struct Text {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_string(v, c); }
};
// A file path: read as text, refused by the view when it is not UTF-8.
struct Path : Text {};
struct Flag {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_bool(v, c); }
};
struct U32 {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_u32(v, c); }
};
struct U64 {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_u64(v, c); }
};
// An unsigned size: its errors name it "usize".
struct Usize {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_u64(v, c, "usize"); }
};
struct I64 {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_i64(v, c); }
};
struct List {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_string_list(v, c); }
};
// Custom request headers: names checked and lower-cased, values checked.
struct Headers {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_headers(v, c); }
};
// Text sent as a request header's value (a user agent): a line break in it would start a header
// of its own, so control characters are refused.
struct HeaderValue {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_header_value(v, c); }
};
// A credential sent in a request header, so control characters are refused.
struct ApiKey {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_api_key(v, c); }
};
// An enumeration written as one of `*Names`, in declaration order; `Word` refuses, when reading
// leniently, any value that is neither a string nor a table.
template <auto* Names>
struct Enum {
    static constexpr auto* words = Names;
    template <class T>
    static T read(const Value& v, const Ctx& c) { return static_cast<T>(read_enum(v, *Names, c)); }
};
template <auto* Names>
struct Word {
    static constexpr auto* words = Names;
    template <class T>
    static T read(const Value& v, const Ctx& c) { return static_cast<T>(read_word(v, *Names, c)); }
};
// A value read by a function of its own (with its own view, when it is shown).
template <auto Read>
struct ReadBy {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return Read(v, c); }
};

template <class T>
struct default_kind;
template <> struct default_kind<std::string> { using type = Text; };
template <> struct default_kind<bool> { using type = Flag; };
template <> struct default_kind<std::uint32_t> { using type = U32; };
template <> struct default_kind<std::uint64_t> { using type = U64; };
template <> struct default_kind<std::int64_t> { using type = I64; };
template <> struct default_kind<std::vector<std::string>> { using type = List; };
template <> struct default_kind<HeaderMap> { using type = Headers; };
template <> struct default_kind<Secret> { using type = ApiKey; };

// One key of a record.
template <auto M, Show S, class K>
struct Key {
    static constexpr auto member = M;
    static constexpr Show show = S;
    using kind = K;
    std::string_view name;
    Need need = Need::optional;
};

template <auto M, Show S = Show::always, class K = typename default_kind<value_of<member_of<M>>>::type>
constexpr Key<M, S, K> key(std::string_view name, Need need = Need::optional) {
    return {name, need};
}

template <class R, class... Keys>
struct Description {
    using record = R;
    std::string_view name;  // "ProviderConfig", as reader errors name the record
    std::tuple<Keys...> keys;
    bool refuse_unknown = false;

    constexpr Description refusing_unknown() const {
        Description out = *this;
        out.refuse_unknown = true;
        return out;
    }
};

template <class R, class... Keys>
constexpr Description<R, Keys...> describe(std::string_view name, Keys... keys) {
    return {name, std::tuple<Keys...>(keys...), false};
}

template <const auto& D>
using described_t = typename std::remove_cvref_t<decltype(D)>::record;

template <class K>
void read_key(const Value& v, record_of<K::member>& r, const Ctx& c) {
    r.*K::member = K::kind::template read<value_of<member_of<K::member>>>(v, c);
}

// The reader's field table of a description.
template <const auto& D>
inline constexpr auto kFieldsOf = std::apply(
    [](const auto&... k) {
        return std::array<Field<described_t<D>>, sizeof...(k)>{Field<described_t<D>>{
            k.name, &read_key<std::remove_cvref_t<decltype(k)>>, k.need == Need::required,
            k.need == Need::in_array}...};
    },
    D.keys);

// Reads a record by its description; `start` holds the values of absent keys.
template <const auto& D>
described_t<D> read_described(const Value& value, const Ctx& ctx, described_t<D> start = {}) {
    return read_record<described_t<D>>(value, {D.name, kFieldsOf<D>, D.refuse_unknown}, ctx,
                                       std::move(start));
}

// A record inside a record, a table of named records, and a list of records.
template <const auto& D>
struct Nested {
    static constexpr const auto* description = &D;
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_described<D>(v, c); }
};
template <const auto& D>
struct NamedMap {
    static constexpr const auto* entries = &D;
    template <class T>
    static T read(const Value& v, const Ctx& c) {
        return read_named_map<described_t<D>>(v, [](const Value& item, const Ctx& ctx) { return read_described<D>(item, ctx); }, c);
    }
};
template <const auto& D>
struct RecordList {
    static constexpr const auto* items = &D;
    template <class T>
    static T read(const Value& v, const Ctx& c) {
        if (v.kind != toml::Kind::array) invalid_type(v, "a sequence", c);
        T out;
        out.reserve(v.items.size());
        for (const Value& item : v.items) {
            try {
                out.push_back(read_described<D>(item, c));
            } catch (Failure& failure) {
                if (!failure.error.span) failure.error.span = item.span;
                throw;
            }
        }
        return out;
    }
};

inline constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

// The position in `From` of the key called `name`, or kNoKey.
template <const auto& From>
constexpr std::size_t key_named(std::string_view name) {
    return [name]<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = kNoKey;
        ((std::get<I>(From.keys).name == name ? (found = I, 0) : 0), ...);
        return found;
    }(std::make_index_sequence<std::tuple_size_v<decltype(From.keys)>>{});
}

// Copies every key that `From` and `To` both describe under the same name and whose values
// assign; the rest of `to` is left as it was.
template <const auto& From, const auto& To>
void copy_shared_keys(const described_t<From>& from, described_t<To>& to) {
    [&]<std::size_t... J>(std::index_sequence<J...>) {
        (
            [&] {
                constexpr std::size_t I = key_named<From>(std::get<J>(To.keys).name);
                if constexpr (I != kNoKey) {
                    constexpr auto source = std::tuple_element_t<I, decltype(From.keys)>::member;
                    constexpr auto target = std::tuple_element_t<J, decltype(To.keys)>::member;
                    if constexpr (std::is_assignable_v<member_of<target>&, const member_of<source>&>) {
                        to.*target = from.*source;
                    }
                }
            }(),
            ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(To.keys)>>{});
}

}  // namespace quorvel::config::detail
