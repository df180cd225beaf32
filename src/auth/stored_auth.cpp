// Reading auth.toml.
#include "auth/stored_auth.hpp"

#include "base/read_file.hpp"
#include "base/toml/document.hpp"

namespace quorvel::auth {
namespace {

// Turns the text of auth.toml into a login record and judges whether that record has expired.
// parse_auth stops at the first bad field and returns an error naming it, using small readers that
// separate required from optional keys. load_auth_file folds every such error into an empty
// result, so its callers cannot tell a damaged file from a missing one.
Result<std::string> required_string(const toml::Value& table, std::string_view key) {
    const toml::Value* v = table.find(key);
    if (!v || !v->is_string()) return Error(ErrorKind::invalid_data, "missing string `" + std::string(key) + "`");
    return v->text;
}

// Absence is a success holding an empty optional; only a present key of another type is an error.
Result<std::optional<std::string>> optional_string(const toml::Value& table, std::string_view key) {
    const toml::Value* v = table.find(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return Error(ErrorKind::invalid_data, "`" + std::string(key) + "` is not a string");
    return std::optional<std::string>(v->text);
}

Result<std::optional<std::uint64_t>> optional_seconds(const toml::Value& table, std::string_view key) {
    const toml::Value* v = table.find(key);
    if (!v) return std::optional<std::uint64_t>();
    const auto n = v->as_int64();
    // Zero is accepted; negative numbers are refused before the cast to unsigned could turn them
    // into huge values.
    if (!n || *n < 0) return Error(ErrorKind::invalid_data, "`" + std::string(key) + "` is not a whole number of seconds");
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n));
}

}  // namespace

std::filesystem::path auth_file_path(const std::filesystem::path& dir) { return dir / "auth.toml"; }

Result<StoredAuth> parse_auth(std::string_view text) {
    auto parsed = toml::parse(text);
    if (!parsed) return Error(ErrorKind::invalid_data, "not TOML");
    const toml::Value& root = *parsed;
    StoredAuth a;
    auto access = required_string(root, "access_token");
    if (!access) return std::move(access).error();
    a.access_token = std::move(*access);
    auto refresh = optional_string(root, "refresh_token");
    if (!refresh) return std::move(refresh).error();
    a.refresh_token = std::move(*refresh);
    auto type = required_string(root, "token_type");
    if (!type) return std::move(type).error();
    a.token_type = std::move(*type);
    auto expires = optional_seconds(root, "expires_in");
    if (!expires) return std::move(expires).error();
    a.expires_in = *expires;
    auto created = optional_seconds(root, "created_at");
    if (!created) return std::move(created).error();
    // A missing created_at becomes 0, which is_expired reads as an unknown creation time.
    a.created_at = created->value_or(0);
    const toml::Value* user = root.find("user");
    if (!user || !user->is_table()) return Error(ErrorKind::invalid_data, "missing table `user`");
    auto id = required_string(*user, "id");
    if (!id) return std::move(id).error();
    a.user.id = std::move(*id);
    auto username = required_string(*user, "username");
    if (!username) return std::move(username).error();
    a.user.username = std::move(*username);
    // Pairs each key with a pointer to its field, so the three optional profile strings share one
    // read and error path.
    for (auto [key, field] : {std::pair{"name", &a.user.name}, std::pair{"email", &a.user.email},
                              std::pair{"avatar_url", &a.user.avatar_url}}) {
        auto v = optional_string(*user, key);
        if (!v) return std::move(v).error();
        *field = std::move(*v);
    }
    return a;
}

std::optional<StoredAuth> load_auth_file(const std::filesystem::path& dir) {
    auto text = read_regular_file(auth_file_path(dir));
    if (!text) return std::nullopt;
    auto login = parse_auth(*text);
    if (!login) return std::nullopt;
    return std::move(*login);
}

bool is_expired(const StoredAuth& login, std::uint64_t now) {
    // Without both a lifetime and a creation time there is nothing to compute, so the login counts
    // as unexpired.
    if (!login.expires_in || login.created_at == 0) return false;
    // The end moment itself counts as expired: created at 1000 with a lifetime of 3600, a login is
    // valid at 4599 and expired at 4600.
    return login.created_at + *login.expires_in <= now;
}

}  // namespace quorvel::auth
