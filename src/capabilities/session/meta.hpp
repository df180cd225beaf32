// SessionMeta: a session's metadata record, its JSON form (two-space pretty, keys in a fixed
// order) and its validation rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/store_error.hpp"
#include "capabilities/session/usage_stats.hpp"

namespace quorvel::capabilities::session {

// Bounds the whole encoded record, both when it is written and when it is read.
inline constexpr std::uint64_t kMetaLimit = 4194304;
inline constexpr std::uint64_t kMetaTextLimit = 8388608;
inline constexpr std::uint64_t kMetaTurnStatsLimit = 100000;
// The highest record version the reader accepts; anything above it is reported as a future schema.
inline constexpr std::uint32_t kMetaVersion = 1;
// The floor that write_index applies to format_version.
inline constexpr std::uint32_t kNativeFormatVersion = 15;

// Enumerator values index the name tables in meta.cpp, so new ones go at the end, together with
// their names.
enum class SessionOrigin : std::uint8_t { Manual, Scheduled, Delegated };
enum class ImportKind : std::uint8_t { Full, MetadataOnly };

// Valid only on a natively owned session, with a non-zero importer_version and a source_sha256 of
// 64 hexadecimal digits.
struct ImportInfo {
    std::string legacy_schema;
    std::string source_sha256;
    std::uint32_t importer_version = 0;
    ImportKind kind = ImportKind::Full;
    bool operator==(const ImportInfo&) const = default;
};

// Valid only on a natively owned session. Neither id may be the session's own, and forked_at_ms
// may not be negative.
struct ForkInfo {
    std::string root_id;
    std::string parent_id;
    std::int64_t forked_at_ms = 0;
    std::uint32_t base_message_count = 0;
    std::uint32_t base_turn_count = 0;
    bool operator==(const ForkInfo&) const = default;
};

// Initial values match what the reader gives for missing optional keys. Equality covers every
// field, so two records that differ only in updated_at are unequal.
struct SessionMeta {
    std::uint32_t v = 0;
    std::string id;
    std::string name;
    bool user_renamed = false;
    bool ai_named = false;
    StorageOwner owner = StorageOwner::Unconfirmed;
    std::optional<ImportInfo> import_info;
    std::optional<ForkInfo> fork_info;
    std::string working_dir;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::uint32_t turn_count = 0;
    std::uint32_t message_count = 0;
    std::vector<TurnStat> turn_stats;
    std::vector<ModelUsageStat> detached_model_usage;
    std::uint64_t detached_unattributed_tokens = 0;
    SessionOrigin origin = SessionOrigin::Manual;
    std::uint32_t format_version = 0;
    std::optional<std::string> parent;
    bool operator==(const SessionMeta&) const = default;
};

std::string_view owner_name(StorageOwner owner);    // "unconfirmed", "legacy", "native"
std::string_view origin_name(SessionOrigin origin);  // "manual", "scheduled", "delegated"

// Corrupt ("session meta", the reader's message) on any failure.
Result<SessionMeta> decode_meta(std::string_view bytes);
// Pretty JSON; TooLarge (kind, 4 MiB, length) above the limit.
Result<std::string> encode_meta(const SessionMeta& meta, std::string_view kind);
// Changes nothing and does not look at `v`; the version check belongs to reading.
Result<void> validate_meta(const SessionMeta& meta);

}  // namespace quorvel::capabilities::session
