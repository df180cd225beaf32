// The stored platform login: the record of auth.toml in the home directory and its reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::auth {

struct UserInfo {
    std::string id;
    std::string username;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> avatar_url;

    bool operator==(const UserInfo&) const = default;
};

struct StoredAuth {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string token_type;
    std::optional<std::uint64_t> expires_in;  // seconds from created_at
    std::uint64_t created_at = 0;             // Unix seconds; 0 when not recorded
    UserInfo user;

    bool operator==(const StoredAuth&) const = default;
};

// `dir` joined with "auth.toml".
std::filesystem::path auth_file_path(const std::filesystem::path& dir);

// The login of a TOML text: the required keys present, integers whole and not negative.
Result<StoredAuth> parse_auth(std::string_view text);

// The stored login; nothing when the file is missing, unreadable or does not parse.
std::optional<StoredAuth> load_auth_file(const std::filesystem::path& dir);

// True when the login records a lifetime that has run out at `now` (Unix seconds).
bool is_expired(const StoredAuth& login, std::uint64_t now);

}  // namespace quorvel::auth
