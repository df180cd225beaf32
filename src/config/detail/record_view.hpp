// The JSON view's half of the record descriptions: each kind's value as JSON, and a record as the
// object of the keys its description shows, in description order.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "config/detail/record.hpp"

namespace quorvel::config::detail {

using ViewJson = nlohmann::ordered_json;

// Thrown for a path that is not UTF-8; the view's entry point turns it into an error.
struct BadPath {};

template <const auto& D>
ViewJson record_view(const described_t<D>& record);

// The entries of a named map in byte order of their names, so equal maps give equal text.
template <class Map>
std::vector<const typename Map::value_type*> entries_by_name(const Map& map) {
    std::vector<const typename Map::value_type*> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
}

template <class K, class T>
ViewJson view_value(const T& value) {
    if constexpr (requires { custom_view(K{}, value); }) {
        return custom_view(K{}, value);
    } else if constexpr (requires { K::words; }) {
        return std::string((*K::words)[static_cast<std::size_t>(value)]);
    } else if constexpr (requires { K::description; }) {
        return record_view<*K::description>(value);
    } else if constexpr (requires { K::entries; }) {
        ViewJson out = ViewJson::object();
        for (const auto* entry : entries_by_name(value)) out[entry->first] = record_view<*K::entries>(entry->second);
        return out;
    } else if constexpr (requires { K::items; }) {
        ViewJson out = ViewJson::array();
        for (const auto& item : value) out.push_back(record_view<*K::items>(item));
        return out;
    } else if constexpr (std::is_same_v<K, Path>) {
        if (!utf8::is_valid(value)) throw BadPath{};
        return value;
    } else if constexpr (std::is_same_v<K, ApiKey>) {
        return value.expose();
    } else if constexpr (std::is_same_v<K, Headers>) {
        ViewJson out = ViewJson::object();
        for (const auto& [name, text] : value) out[name] = text;
        return out;
    } else {
        return ViewJson(value);
    }
}

template <class K, class R>
void show_key_value(const K& key, const R& record, ViewJson& out) {
    using Kind = typename K::kind;
    const auto& value = record.*K::member;
    using T = std::remove_cvref_t<decltype(value)>;
    constexpr bool optional = !std::is_same_v<T, value_of<T>>;
    auto shown = [&]() -> ViewJson {
        if constexpr (optional) {
            return value ? view_value<Kind>(*value) : ViewJson(nullptr);
        } else {
            return view_value<Kind>(value);
        }
    };
    if constexpr (K::show == Show::always) {
        out[std::string(key.name)] = shown();
    } else if constexpr (K::show == Show::when_set) {
        static_assert(optional);
        if (value) out[std::string(key.name)] = shown();
    } else if constexpr (K::show == Show::when_positive) {
        static_assert(optional);
        if (value && *value != 0) out[std::string(key.name)] = shown();
    } else if constexpr (K::show == Show::unless_default) {
        static const R initial{};
        if (value == initial.*K::member) return;
        ViewJson written = shown();
        // A nested record whose every key was left out says nothing a missing key does not
        // (a compaction limit of 0 is no limit), so it is left out too.
        if constexpr (requires { Kind::description; })
            if (written.is_object() && written.empty()) return;
        out[std::string(key.name)] = std::move(written);
    }
}

template <class K, class R>
void show_key(const K& key, const R& record, ViewJson& out) {
    if constexpr (K::show != Show::hidden) show_key_value(key, record, out);
}

template <const auto& D>
ViewJson record_view(const described_t<D>& record) {
    ViewJson out = ViewJson::object();
    std::apply([&](const auto&... key) { (show_key(key, record, out), ...); }, D.keys);
    return out;
}

}  // namespace quorvel::config::detail
