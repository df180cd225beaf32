// The file-backed login store.
#include "auth/login_store.hpp"

#include <chrono>

namespace quorvel::auth {

// Serves the login kept in a directory's auth file and checks its age before handing it out. Each
// load reads the disk again, as nothing is cached here. An expired login goes through
// refresh_access_token, which returns a failure on both of its paths, so the caller gets a
// permission_denied error carrying that message.
AuthFileStore::AuthFileStore(std::filesystem::path dir, const Clock* clock) : dir_(std::move(dir)), clock_(clock) {}

std::optional<StoredAuth> AuthFileStore::load() { return load_auth_file(dir_); }

Result<StoredAuth> AuthFileStore::load_fresh_auth() {
    std::optional<StoredAuth> login = load();
    if (!login) return Error(ErrorKind::not_found, std::string(kNotLoggedIn));
    // A null clock_ selects the system clock. A supplied clock is not owned and must outlive the
    // store.
    const Clock& clock = clock_ ? *clock_ : system_clock();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    if (!is_expired(*login, static_cast<std::uint64_t>(now))) return std::move(*login);
    auto refreshed = refresh_access_token(*login);
    if (auto* failed = std::get_if<RefreshFailure>(&refreshed))
        return Error(ErrorKind::permission_denied, "Token expired and refresh failed: " + failed->message);
    login = load();
    if (!login) return Error(ErrorKind::not_found, std::string(kNotLoggedIn));
    return std::move(*login);
}

std::variant<bool, RefreshFailure> AuthFileStore::refresh_access_token(const StoredAuth& current) {
    // An empty refresh token counts as absent.
    if (!current.refresh_token || current.refresh_token->empty())
        return RefreshFailure{RefreshFailure::Kind::missing_refresh_token, std::nullopt,
                              "No refresh token stored — please use /login again"};
    return RefreshFailure{RefreshFailure::Kind::text, std::nullopt,
                          "Signing in again through the login broker is not available in this build — please use /login again"};
}

}  // namespace quorvel::auth
