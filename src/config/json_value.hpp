// An immutable JSON value held in a record without pulling the JSON library into every includer.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::config {

// `Json` is nlohmann::json or nlohmann::ordered_json (which keeps members in written order).
template <typename Json>
class BasicJsonValue {
public:
    BasicJsonValue();  // null
    BasicJsonValue(Json value);
    // From anything the JSON type is built from (a text, a number, an initializer): only where
    // the JSON library is included.
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, BasicJsonValue> &&
                 !std::is_same_v<std::remove_cvref_t<T>, Json>)
    BasicJsonValue(T&& value) : BasicJsonValue(Json(std::forward<T>(value))) {}

    const Json& get() const;
    const Json* operator->() const { return &get(); }
    bool operator==(const BasicJsonValue& other) const;

private:
    std::shared_ptr<const Json> value_;
};

using JsonValue = BasicJsonValue<nlohmann::json>;
using OrderedJsonValue = BasicJsonValue<nlohmann::ordered_json>;

extern template class BasicJsonValue<nlohmann::json>;
extern template class BasicJsonValue<nlohmann::ordered_json>;

}  // namespace quorvel::config
