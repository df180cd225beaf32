// JSON-valued record fields and the too-long-array rule of record reading.
#include "base/toml/record.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/toml/reader.hpp"

namespace quorvel::toml {

ReadResult<nlohmann::ordered_json> read_json(const Value& value) {
    switch (value.kind) {
        case Kind::string:
        case Kind::datetime: return nlohmann::ordered_json(value.text);
        case Kind::integer:
            if (value.integer >= std::numeric_limits<std::int64_t>::min() &&
                value.integer <= std::numeric_limits<std::int64_t>::max())
                return nlohmann::ordered_json(static_cast<std::int64_t>(value.integer));
            if (value.integer >= 0 && value.integer <= std::numeric_limits<std::uint64_t>::max())
                return nlohmann::ordered_json(static_cast<std::uint64_t>(value.integer));
            return invalid_type(value, "any valid JSON value");
        case Kind::floating:
            if (!std::isfinite(value.floating)) return nlohmann::ordered_json(nullptr);
            return nlohmann::ordered_json(value.floating);
        case Kind::boolean: return nlohmann::ordered_json(value.boolean);
        case Kind::array: {
            auto out = nlohmann::ordered_json::array();
            for (const Value& item : value.items) {
                auto r = read_json(item);
                if (!r) return std::move(r).error();
                out.push_back(std::move(r).value());
            }
            return out;
        }
        case Kind::table: {
            auto out = nlohmann::ordered_json::object();
            for (const Entry& e : value.entries) {
                auto r = read_json(e.value);
                if (!r) {
                    ReadError err = std::move(r).error();
                    err.within(e.key, e.value.span);
                    return err;
                }
                out[e.key] = std::move(r).value();
            }
            return out;
        }
    }
    return nlohmann::ordered_json(nullptr);
}

std::optional<ReadError> check_array_length(const Value& value, std::size_t field_count) {
    if (value.kind != Kind::array || value.items.size() <= field_count) return std::nullopt;
    return read_failure("invalid length " + std::to_string(value.items.size()) + ", expected fewer elements in array",
                        &value);
}

}  // namespace quorvel::toml
