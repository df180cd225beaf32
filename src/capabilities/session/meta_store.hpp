// Reading and writing metadata files, the update protocol, legacy catalogue records and the
// project's session list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/session/meta.hpp"

namespace quorvel::capabilities::session {

// The `.index` file when the session has one, else the `.meta` file: bounded read, decode,
// version, validation and the stored id checked against `id`.
Result<SessionMeta> read_meta(const std::filesystem::path& dir, std::string_view id);
// A stored record with the exact bytes it was read from, so that a failed commit can put them back.
struct StoredMeta {
    SessionMeta meta;
    std::string bytes;
};
// Reads as read_meta does, for a caller about to change the record: a stored id other than `id`
// is reported as a changed id ("mutation changed session id from ... to ...").
Result<StoredMeta> read_meta_for_update(const std::filesystem::path& dir, std::string_view id);
// Validates, encodes and atomically replaces the record's metadata file. Takes no lock.
Result<void> write_meta(const std::filesystem::path& dir, const SessionMeta& meta);
// Writes `<id>.index` with format_version raised to at least 15. Takes no lock.
Result<void> write_index(const std::filesystem::path& dir, const SessionMeta& meta);

// Corrupt when a mutation changed the id.
Result<void> check_id_unchanged(std::string_view expected, const SessionMeta& meta);

struct MetaUpdateOptions {
    // Refuse a change of `owner` made by the mutation.
    bool keep_owner = true;
    Clock* clock = nullptr;  // the metadata lock's clock; the system clock when null
};

// The metadata update protocol as one call: lock, read, refuse legacy-owned sessions, mutate,
// check the id (and owner), write, unlock. The mutation's own error stops the update.
Result<SessionMeta> update_meta(const std::filesystem::path& dir, std::string_view id,
                                const std::function<Result<void>(SessionMeta&)>& mutate,
                                MetaUpdateOptions options = {});

// Seconds to milliseconds; Corrupt ("legacy session") when it does not fit a signed 64-bit value.
Result<std::int64_t> seconds_to_millis(std::uint64_t seconds);

// What the catalogue reads of a legacy `<id>.json` session file; the messages are counted, not
// parsed.
struct LegacyCatalogMeta {
    std::string id;
    std::string name;
    std::string working_dir;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    std::uint64_t message_count = 0;
    std::uint64_t turn_count = 0;
    bool operator==(const LegacyCatalogMeta&) const = default;
};

inline constexpr std::uint64_t kLegacySessionLimit = 67108864;

// Parses and checks the record from the file's bytes; `file_id` is the file name without `.json`.
Result<LegacyCatalogMeta> decode_legacy_catalog_meta(std::string_view bytes, std::string_view file_id);
Result<LegacyCatalogMeta> read_legacy_catalog_meta(const std::filesystem::path& file);

// Every readable metadata record of the folder, newest first; a session with both `.index` and
// `.meta` is listed once, from `.index`.
std::vector<SessionMeta> scan_project_metas(const std::filesystem::path& dir);
// Drops child sessions (those with `parent`).
std::vector<SessionMeta> list_root_metas(const std::filesystem::path& dir);
// The project's own top-level sessions: no children, no delegated sessions.
std::vector<SessionMeta> list_project_metas(const std::filesystem::path& dir);

}  // namespace quorvel::capabilities::session
