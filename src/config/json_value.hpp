// An immutable JSON value held in a configuration record without pulling the JSON library
// into every includer.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::config {

class JsonValue {
public:
    JsonValue();  // null
    explicit JsonValue(nlohmann::json value);

    const nlohmann::json& get() const;
    bool operator==(const JsonValue& other) const;

private:
    std::shared_ptr<const nlohmann::json> value_;
};

}  // namespace quorvel::config
