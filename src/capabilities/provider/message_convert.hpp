// What every back end shares when turning engine messages into a wire message list.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace quorvel::capabilities::provider {

// Folds a system text into the list: merged into a trailing system message, else appended.
void push_system_message(nlohmann::ordered_json& messages, std::string_view text);

// A tool call's argument text as a JSON object; anything that is not an object gives {}.
nlohmann::ordered_json arguments_object(std::string_view arguments);

}  // namespace quorvel::capabilities::provider
