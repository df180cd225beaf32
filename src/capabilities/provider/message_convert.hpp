// What every back end shares when turning engine messages into a wire message list.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace quorvel::capabilities::provider {

// Folds a system text into the list: merged into a trailing system message, else appended.
void push_system_message(nlohmann::ordered_json& messages, std::string_view text);

// A tool call's argument text as a JSON object; anything that is not an object gives {}.
nlohmann::ordered_json arguments_object(std::string_view arguments);

// A 32-bit float as the JSON number of its shortest decimal form (0.2f is 0.2, never 0.2000000029…).
nlohmann::ordered_json float_number(float value);

// The JSON rule for provider inputs: our own records are read strictly (base/json.hpp: a key given
// twice is an error); what models and servers send is read as they mean it, the last value of a
// repeated key winning (in the key's first place), with the same nesting limit. Stream records
// whose shape a dialect fixes (chat-completion chunks) stay strict where that dialect says so.
std::optional<nlohmann::ordered_json> parse_peer_json(std::string_view text);

}  // namespace quorvel::capabilities::provider
