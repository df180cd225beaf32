// JSON-valued record fields.
#include "base/toml/record.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace quorvel::toml {

// Converts a value into ordered JSON by recursion, carrying the same context and key order down
// through arrays and tables; the first failure ends the whole conversion, and date-times become
// plain strings.
ReadResult<nlohmann::ordered_json> read_json(const Value& value, const ReadContext& ctx, KeyOrder order) {
    switch (value.kind) {
        case Kind::string:
        case Kind::datetime: return nlohmann::ordered_json(value.text);
        case Kind::integer:
            // Signed is tried first, so only numbers from 2^63 to 2^64 - 1 are stored as unsigned;
            // anything wider is an error.
            if (value.integer >= std::numeric_limits<std::int64_t>::min() &&
                value.integer <= std::numeric_limits<std::int64_t>::max())
                return nlohmann::ordered_json(static_cast<std::int64_t>(value.integer));
            if (value.integer >= 0 && value.integer <= std::numeric_limits<std::uint64_t>::max())
                return nlohmann::ordered_json(static_cast<std::uint64_t>(value.integer));
            return invalid_type(value, "any valid JSON value", ctx);
        case Kind::floating:
            // JSON has no form for NaN or infinity, so they become null instead of failing.
            if (!std::isfinite(value.floating)) return nlohmann::ordered_json(nullptr);
            return nlohmann::ordered_json(value.floating);
        case Kind::boolean: return nlohmann::ordered_json(value.boolean);
        case Kind::array: {
            auto out = nlohmann::ordered_json::array();
            for (const Value& item : value.items) {
                auto r = read_json(item, ctx, order);
                // An element's failure passes up without its index; only table keys enter the
                // path.
                if (!r) return std::move(r).error();
                out.push_back(std::move(r).value());
            }
            return out;
        }
        case Kind::table: {
            auto out = nlohmann::ordered_json::object();
            for (const Entry* e : entries_in(value, order)) {
                auto r = within(e->key, e->value, read_json(e->value, ctx, order));
                if (!r) return std::move(r).error();
                // The object keeps insertion order, so the chosen key order is also the order of
                // the output.
                out[e->key] = std::move(r).value();
            }
            return out;
        }
    }
    return nlohmann::ordered_json(nullptr);
}

}  // namespace quorvel::toml
