// JSON-valued record fields: any document value read as JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/toml/reader.hpp"

namespace quorvel::toml {

// A value of any kind as JSON: tables become objects with their keys taken in `order`, date-times
// their text, non-finite floats null; an integer beyond 64 bits is an invalid type.
ReadResult<nlohmann::ordered_json> read_json(const Value& value, const ReadContext& ctx = {},
                                             KeyOrder order = KeyOrder::table);

}  // namespace quorvel::toml
