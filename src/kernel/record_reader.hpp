// Field readers for the engine's and the session store's JSON records: required and optional keys, checked widths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvel::kernel::record {

using Json = nlohmann::ordered_json;

// Parses JSON text strictly (a key given twice in one object fails).
Result<Json> parse_strict(std::string_view text);

Error missing_field(std::string_view key);
Error invalid_type(std::string_view key, std::string_view expected);

// Reads one JSON object's members. Unknown keys are ignored by every record.
class ObjectReader {
public:
    static Result<ObjectReader> open(const Json& value, std::string_view record);

    const Json* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }

    Result<std::string> string(std::string_view key) const;
    Result<std::string> string_or(std::string_view key, std::string fallback) const;
    // A missing key and null both read as absent.
    Result<std::optional<std::string>> opt_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<bool> boolean_or(std::string_view key, bool fallback) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::uint64_t> u64_or(std::string_view key, std::uint64_t fallback) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::uint32_t> u32_or(std::string_view key, std::uint32_t fallback) const;
    Result<std::int64_t> i64(std::string_view key) const;
    Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
    Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
    // Null reads as NaN, since non-finite numbers are written as null.
    Result<float> f32(std::string_view key) const;
    Result<std::optional<float>> opt_f32(std::string_view key) const;

    // The member, or an error when missing.
    Result<const Json*> required(std::string_view key) const;

private:
    explicit ObjectReader(const Json& object) : object_(&object) {}
    const Json* object_;
};

Result<std::uint64_t> read_u64(const Json& value, std::string_view key);
Result<std::int64_t> read_i64(const Json& value, std::string_view key);
Result<float> read_f32(const Json& value, std::string_view key);

// A 32-bit float written in its shortest decimal form; non-finite values become null.
Json f32_value(float value);

template <typename T>
Json optional_value(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <typename T, typename F>
Result<std::vector<T>> read_list(const Json& value, std::string_view key, F read_one) {
    if (!value.is_array()) return invalid_type(key, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    std::size_t index = 0;
    for (const auto& item : value) {
        auto one = read_one(item);
        if (!one) {
            return std::move(one).error().context("`" + std::string(key) + "`[" +
                                                  std::to_string(index) + "]");
        }
        out.push_back(std::move(one).value());
        ++index;
    }
    return out;
}

template <typename T, typename F>
Result<std::vector<T>> list_field(const ObjectReader& r, std::string_view key, bool required,
                                  F read_one) {
    const Json* v = r.find(key);
    if (!v) {
        if (required) return missing_field(key);
        return std::vector<T>{};
    }
    return read_list<T>(*v, key, read_one);
}

}  // namespace quorvel::kernel::record
