// The home directory, config.toml and its lock file, atomic configuration writes and digests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace quorvel::config {

// Whether a QUORVEL_HOME value names a folder: an empty or all-blank value counts as unset.
bool home_override_is_set(std::string_view value);
// QUORVEL_HOME when set (see above) and valid UTF-8, used unchanged; otherwise `profile_dir`
// (else ".") joined with ".quorvel".
std::filesystem::path home_dir_from(const EnvSnapshot& env, const std::optional<std::filesystem::path>& profile_dir);
// The user's profile folder: HOME when not empty, else the account database's entry.
std::optional<std::filesystem::path> profile_dir(const EnvSnapshot& env);
// Computed on each call from the process snapshot.
std::filesystem::path home_dir();
std::filesystem::path config_path();

// `path`'s file name with ".lock" appended, in the same folder; a path without a file name
// gives "config.toml.lock" inside it.
std::filesystem::path lock_path(const std::filesystem::path& path);

// A held configuration lock; released when unlocked or destroyed.
class ConfigLock {
public:
    ConfigLock(ConfigLock&& other) noexcept;
    ConfigLock& operator=(ConfigLock&&) = delete;
    ~ConfigLock();

    // Releases the lock; the handle is closed either way.
    Result<void> unlock();

private:
    friend class ConfigFile;
    ConfigLock(std::filesystem::path lock_path, int fd) : lock_path_(std::move(lock_path)), fd_(fd) {}
    std::filesystem::path lock_path_;
    int fd_ = -1;
};

struct ConfigFile {
    std::filesystem::path path;
    std::filesystem::path lock_path;

    explicit ConfigFile(std::filesystem::path file);
    static ConfigFile default_location();

    // Waits as long as it takes for the exclusive lock, creating the folder and lock file.
    Result<ConfigLock> lock() const;
};

// Runs `body` while holding the lock of `file`. The body's error wins over an unlock error.
template <typename F>
auto with_config_lock(const ConfigFile& file, F&& body) -> decltype(body()) {
    auto lock = file.lock();
    if (!lock) return std::move(lock).error();
    auto result = body();
    auto unlocked = lock->unlock();
    if (!result) return result;
    if (!unlocked) return std::move(unlocked).error();
    return result;
}

// What every successful load and save gives: the model and the SHA-256 of its text.
struct LoadedConfig {
    Config config;
    std::string digest;
};

// Creates the parent folder of `file` and its missing ancestors (0700); a bare file name needs nothing.
Result<void> ensure_parent_dir(const std::filesystem::path& file);

// Writes `bytes` through the base atomic writer: a temporary file beside the file `target` names
// (a symbolic link is followed, so the link stays), synced and renamed over it. A new file is
// 0600, an existing one keeps its mode. On failure the temporary file is removed and the file
// left as it was.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// 64 lower-case hex digits of SHA-256 over the text.
std::string text_digest(std::string_view text);

// Parses `text` (nothing is written when it does not parse), then writes it atomically.
// Takes no lock: read-modify-write callers hold ConfigFile::lock for the whole sequence.
Result<LoadedConfig> save_config_text(const std::filesystem::path& target, std::string_view text);

}  // namespace quorvel::config
