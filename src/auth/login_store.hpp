// The login store the model gateway's signer reads: the stored login, made fresh when it expired,
// and the refresh of its tokens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "auth/stored_auth.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

namespace quorvel::auth {

inline constexpr std::string_view kNotLoggedIn = "Not logged in — please use /login first";

// Why a refresh failed, as far as a caller must tell failures apart.
struct RefreshFailure {
    enum class Kind { text, http, missing_refresh_token, timeout, connect };
    Kind kind = Kind::text;
    std::optional<std::uint16_t> status;  // Kind::http: the broker's status
    std::string message;
};

class LoginStore {
public:
    virtual ~LoginStore() = default;
    // The stored login as it is; nothing when there is none.
    virtual std::optional<StoredAuth> load() = 0;
    // The stored login, refreshed first when it has expired; the error's text is for the person.
    virtual Result<StoredAuth> load_fresh_auth() = 0;
    // Refreshes `current` through the login broker and stores the new login (blocking): true
    // when a new access token is now stored.
    virtual std::variant<bool, RefreshFailure> refresh_access_token(const StoredAuth& current) = 0;
};

// auth.toml in a directory. The login broker is not part of this build, so a refresh fails with
// a text that sends the person back to /login.
class AuthFileStore final : public LoginStore {
public:
    explicit AuthFileStore(std::filesystem::path dir, const Clock* clock = nullptr);

    std::optional<StoredAuth> load() override;
    Result<StoredAuth> load_fresh_auth() override;
    std::variant<bool, RefreshFailure> refresh_access_token(const StoredAuth& current) override;

private:
    std::filesystem::path dir_;
    const Clock* clock_;
};

}  // namespace quorvel::auth
