// Reading Anthropic error objects and refused requests.
#include "capabilities/provider/anthropic/errors.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/message_convert.hpp"
#include "capabilities/provider/retry.hpp"

namespace quorvel::capabilities::provider::anthropic {
namespace {

// Turns a peer's error object into a message and a code without trusting its shape. Missing or
// non-string members read as empty, so error_text and error_type return nothing only for a null
// pointer. refused_request relies on that when it dereferences their results, and it uses the body
// text itself when no error object can be found.
std::string string_member(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> error_text(const nlohmann::ordered_json* error) {
    if (!error) return std::nullopt;
    const std::string type = string_member(*error, "type");
    const std::string message = string_member(*error, "message");
    // Type "overloaded_error" with message "Busy" gives "[overloaded_error] Busy".
    return openai_compat::truncate_error_text(type.empty() ? message : "[" + type + "] " + message);
}

std::optional<std::string> error_type(const nlohmann::ordered_json* error) {
    if (!error) return std::nullopt;
    return string_member(*error, "type");
}

ProviderError refused_request(std::uint16_t status, std::string_view redacted_body) {
    ProviderError e;
    std::string text;
    auto root = parse_peer_json(redacted_body);
    const nlohmann::ordered_json* error = nullptr;
    if (root && root->is_object())
        if (auto it = root->find("error"); it != root->end()) error = &*it;
    if (error) {
        text = *error_text(error);
        e.code = *error_type(error);
    } else {
        // Reached when the body is not JSON, is not an object or has no "error" member.
        text = openai_compat::truncate_error_text(redacted_body);
    }
    e.message = retry::provider_error_text(status, text);
    e.http_status = status;
    // The status alone decides on a retry; the error's type has no part in it.
    e.retryable = retry::is_retryable_status(status);
    return e;
}

}  // namespace quorvel::capabilities::provider::anthropic
