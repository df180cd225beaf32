// Turns refusals, send failures and cut-off streams into the messages and classes people see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/env.hpp"
#include "capabilities/provider/send_error.hpp"

namespace quorvel::capabilities::provider {

// Response headers as received, names as sent by the server.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The first header of that name (ASCII case ignored).
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

std::string system_reminder(std::string_view text);

}  // namespace quorvel::capabilities::provider

namespace quorvel::capabilities::provider::retry {

std::string provider_error_text(std::uint16_t status, std::string_view error_text);
std::string open_failure_message(const SendError& e, const EnvSnapshot& env = process_env());
std::string stream_interruption_message(const SendError& e, bool replay_sensitive_delivered, std::uint32_t reconnects);
std::optional<std::string> stream_error_code(const SendError& e);
std::optional<std::string> upstream_request_id(const HeaderList& headers);
// The request-id shape check: 1 to 128 of letters, digits, "-", ".", "_", ":".
bool is_valid_request_id(std::string_view value);
bool is_model_not_found(std::string_view text, std::optional<std::string_view> code);

}  // namespace quorvel::capabilities::provider::retry

namespace quorvel::capabilities::provider::probe {

struct Reachable {
    bool operator==(const Reachable&) const = default;
};
struct AuthRejected {
    std::uint16_t status;
    bool operator==(const AuthRejected&) const = default;
};
struct ModelUnavailable {
    bool operator==(const ModelUnavailable&) const = default;
};
struct WrongEndpoint {
    std::string detail;
    bool operator==(const WrongEndpoint&) const = default;
};
struct Failed {
    std::string message;
    std::uint16_t status;
    bool json_body;
    bool operator==(const Failed&) const = default;
};
using ProbeOutcome = std::variant<Reachable, AuthRejected, ModelUnavailable, WrongEndpoint, Failed>;

ProbeOutcome classify_response(std::uint16_t status, std::string_view content_type, std::string_view body,
                               bool model_named);

}  // namespace quorvel::capabilities::provider::probe
