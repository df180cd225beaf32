// Signing and credential refresh for requests sent through the maker's signed gateway.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/async/task.hpp"
#include "capabilities/provider/classify.hpp"

namespace quorvel::capabilities::provider {

enum class AuthFailureKind { unavailable, signing_failed, refresh_transient, expired };

struct AuthFailure {
    AuthFailureKind kind;
    std::string message;
};

std::string auth_failure_code(AuthFailureKind kind);

struct SignedRequest {
    std::optional<std::string> bearer_token;
    HeaderList extra_headers;
};

class GatewayAuth {
public:
    virtual ~GatewayAuth() = default;
    virtual std::variant<SignedRequest, AuthFailure> sign(const std::string& body) = 0;
    // Refreshes the credentials (blocking work goes to the blocking pool); true when they changed.
    // Cancelling the awaiting task abandons the wait.
    virtual async::Task<std::variant<bool, AuthFailure>> refresh() = 0;
};

}  // namespace quorvel::capabilities::provider
