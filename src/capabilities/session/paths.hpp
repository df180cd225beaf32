// Where sessions live: the sessions folder, the project bucket and its pin, and every session
// file's path in the native and legacy layouts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::session {

// Exactly 16 ASCII hexadecimal digits, either case: the shape of a project bucket's name.
bool is_project_hash(std::string_view text);

std::filesystem::path sessions_dir(const std::filesystem::path& user_data_dir);

// <working dir>/<project dir name>/local/id; no file-system access.
std::filesystem::path project_id_file(const std::filesystem::path& working_dir, std::string_view project_dir_name);

// The pinned id when the id file holds exactly 16 hex digits (trimmed, case kept) and may be
// trusted, else config::project_key of the working directory. Never fails, writes nothing.
std::string project_bucket(const std::filesystem::path& working_dir, std::string_view project_dir_name);

// The project's sessions folder; nothing is created.
std::filesystem::path project_sessions_dir(const config::ProductDirs& dirs, const std::filesystem::path& working_dir);

// Writes the id file (with a "*" .gitignore beside it) when there is none; never fails.
void pin_project_id(const std::filesystem::path& working_dir, std::string_view project_dir_name);

// <dir>/<id>.<extension> after validating the id.
Result<std::filesystem::path> sidecar_path(const std::filesystem::path& dir, std::string_view id,
                                           std::string_view extension);
// True when the session's `index` entry exists (links not followed); false for invalid ids.
bool has_index(const std::filesystem::path& dir, std::string_view id);
// The native extension when the session has an index, else the legacy one.
Result<std::filesystem::path> layout_path(const std::filesystem::path& dir, std::string_view id,
                                          std::string_view native_ext, std::string_view legacy_ext);

Result<std::filesystem::path> meta_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> events_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> ui_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> todos_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> rewind_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> rewind_txn_path(const std::filesystem::path& dir, std::string_view id);

Result<std::filesystem::path> index_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> native_events_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> snapshot_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> lease_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> meta_lock_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> legacy_json_path(const std::filesystem::path& dir, std::string_view id);

}  // namespace quorvel::capabilities::session
