// Finding a session's log file and reading its header line: what the session persistence rows
// ask of a folder of `.jsonl` logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/session/header.hpp"

namespace quorvel::harness::session_files {

using SessionMeta = kernel::session::SessionHeader;

// Up to the first line feed, or the whole file without one (a read the system interrupts is
// retried); none on any other read failure.
std::optional<std::string> first_line(const std::filesystem::path& file);

// The stem of the first listed entry whose extension is "jsonl"; unreadable entries are skipped.
// None when the folder cannot be listed or holds no such entry.
std::optional<std::string> first_jsonl_stem(const std::filesystem::path& dir);

// "<id>.jsonl" in `primary` when it exists there, else in `secondary`: its first line as UTF-8,
// parsed as the session header. None when the file cannot be opened, read or parsed.
std::optional<SessionMeta> read_header(const std::filesystem::path& primary, const std::filesystem::path& secondary,
                                       std::string_view session_id);

// For each id in order, its header; the first whose `field` equals `wanted` byte for byte.
using MetaField = std::optional<std::string> SessionMeta::*;
std::optional<SessionMeta> find_matching(const std::vector<std::string>& session_ids,
                                         const std::filesystem::path& primary, const std::filesystem::path& secondary,
                                         MetaField field, std::string_view wanted);

}  // namespace quorvel::harness::session_files
