// JsonValue: a shared, immutable nlohmann::json.
#include "config/json_value.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::config {

JsonValue::JsonValue() : value_(std::make_shared<const nlohmann::json>()) {}

JsonValue::JsonValue(nlohmann::json value)
    : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

const nlohmann::json& JsonValue::get() const { return *value_; }

bool JsonValue::operator==(const JsonValue& other) const {
    return value_ == other.value_ || *value_ == *other.value_;
}

}  // namespace quorvel::config
