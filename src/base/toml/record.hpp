// Record reading rules that the typed reader leaves to callers: JSON-valued fields and arrays
// longer than the record they are read into.
#pragma once

#include <cstddef>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/toml/read_error.hpp"
#include "base/toml/value.hpp"

namespace quorvel::toml {

// A value of any kind as JSON: tables become objects with their keys in table order, date-times
// their text, non-finite floats null; an integer beyond 64 bits is an invalid type.
ReadResult<nlohmann::ordered_json> read_json(const Value& value);

// "invalid length {n}, expected fewer elements in array" for an array holding more elements than
// a record of `field_count` fields; nothing otherwise.
std::optional<ReadError> check_array_length(const Value& value, std::size_t field_count);

}  // namespace quorvel::toml
