// BasicJsonValue: a shared, immutable nlohmann::json or ordered_json.
#include "config/json_value.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::config {

// Holds a JSON value behind a shared pointer to const, so copying a record copies a pointer and
// the copies share one value that cannot change.
template <typename Json>
BasicJsonValue<Json>::BasicJsonValue() : value_(std::make_shared<const Json>()) {}

template <typename Json>
BasicJsonValue<Json>::BasicJsonValue(Json value) : value_(std::make_shared<const Json>(std::move(value))) {}

template <typename Json>
const Json& BasicJsonValue<Json>::get() const {
    // The constructors always set the pointer, but a moved-from object holds none and must not be
    // read.
    return *value_;
}

template <typename Json>
bool BasicJsonValue<Json>::operator==(const BasicJsonValue& other) const {
    // Copies share the pointer and skip the deep comparison.
    return value_ == other.value_ || *value_ == *other.value_;
}

// Matches the extern declarations in the header; another JSON type would need its own line in both
// places.
template class BasicJsonValue<nlohmann::json>;
template class BasicJsonValue<nlohmann::ordered_json>;

}  // namespace quorvel::config
