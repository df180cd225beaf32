// Signing of requests to the maker's model gateway: the platform login as bearer token, five
// signing headers with a fresh nonce, and one credential refresh after the gateway refused one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/login_store.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "capabilities/provider/gateway_auth.hpp"

namespace quorvel::capabilities::provider::verrow_sign {

// The setting that holds the gateway's signing key; the program carries no key of its own.
inline constexpr std::string_view kSigningKeyVariable = "QUORVEL_GATEWAY_SIGNING_KEY";
// The signing version this client speaks (five characters).
inline constexpr std::string_view kSigningVersion = "1.0.0";

inline constexpr std::string_view kInvalidLogin = "Invalid auth.toml — please use /login first";

// A stored login the signer can use: it has an access token and a user id.
bool login_usable(const auth::StoredAuth& login);

// The key from the environment snapshot; nothing when unset or blank.
std::optional<std::string> signing_key_from(const EnvSnapshot& env);

// HMAC-SHA256 with `key` over the method, the path, the timestamp, the nonce and the body's
// SHA-256 (lower-case hexadecimal), each on its own line: 64 lower-case hexadecimal digits.
std::string signature(std::string_view key, std::string_view method, std::string_view path, std::string_view timestamp,
                      std::string_view nonce, std::string_view body);

// The request that is signed: the gateway endpoint's method and path.
struct SignTarget {
    std::string method = "POST";
    std::string path;
};

class VerrowGatewayAuth final : public GatewayAuth {
public:
    VerrowGatewayAuth(std::shared_ptr<auth::LoginStore> store, SignTarget target, std::optional<std::string> signing_key,
                      const Clock* clock = nullptr);

    std::variant<SignedRequest, AuthFailure> sign(const std::string& body) override;
    async::Task<std::variant<bool, AuthFailure>> refresh() override;

private:
    std::shared_ptr<auth::LoginStore> store_;
    SignTarget target_;
    std::optional<std::string> signing_key_;
    const Clock* clock_;
};

}  // namespace quorvel::capabilities::provider::verrow_sign
