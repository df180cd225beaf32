// Where a session's JSON Lines log lies: the project folder under the root, and the file name an
// id is stored under.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::harness::session_log {

struct LogSettings {
    std::filesystem::path root;  // every project's folder lies under it
    std::string bucket;          // this project's folder name
};

// Every character that is not an ASCII letter, digit or '-' becomes one '_', however many bytes it has.
std::string sanitize_id(std::string_view id);

// The file name of a session: the sanitized id, then ".jsonl". When sanitizing changed the id,
// "-" and the first 16 hex digits of the id's SHA-256 go before the extension, so that two ids
// that sanitize alike ("a b" and "a_b") never share a file. An id too long for a file name keeps
// only the start of its sanitized form, also followed by the hash.
std::string file_name(std::string_view id);

// Whether a listed stem ends in "-" and 16 hex digits, so that the id it stands for may differ
// from it and is taken from the file's header.
bool stem_may_be_hashed(std::string_view stem);

std::filesystem::path log_dir(const LogSettings& settings);
std::filesystem::path session_file(const LogSettings& settings, std::string_view id);
// The earlier layout, one folder for every project; still read. Its files carry the sanitized id
// alone, as they were written.
std::filesystem::path legacy_session_file(const std::filesystem::path& root, std::string_view id);

// True when the file system can report the path's metadata (false on any error).
bool path_exists(const std::filesystem::path& path);

// The file readers take: the session file, else the flat one when only that exists; none when
// neither exists.
std::optional<std::filesystem::path> readable_file(const LogSettings& settings, std::string_view id);

}  // namespace quorvel::harness::session_log
