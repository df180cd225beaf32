// One remembered line of memory.md: its record, the line format, ids, timestamps and patches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace quorvel::capabilities::memory {

using Instant = std::chrono::system_clock::time_point;

enum class MemoryStatus { Active, Outdated, Deprecated };

std::string_view status_name(MemoryStatus status);
std::optional<MemoryStatus> status_from_name(std::string_view name);

inline constexpr std::string_view kMarker = "<!-- quorvel-memory:";
inline constexpr std::string_view kVersionPrefix = "v1 ";
inline constexpr std::string_view kCommentEnd = " -->";
inline constexpr std::size_t kMaxLineBytes = 65534;
inline constexpr std::size_t kMaxIdBytes = 96;
inline constexpr std::size_t kMaxTopicChars = 128;
inline constexpr std::size_t kMaxSourceChars = 512;

struct MemoryEntry {
    std::string content;
    std::string id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> topic;
    std::optional<std::string> source;
    MemoryStatus status = MemoryStatus::Active;
    bool pinned = false;

    bool operator==(const MemoryEntry&) const = default;
};

// "m-" and a random version-4 UUID.
std::string new_entry_id();
// "legacy-" and the SHA-256 of the content.
std::string legacy_id(std::string_view content);

// UTC, three fractional digits, "Z": 2025-03-07T09:14:05.042Z.
std::string format_timestamp(Instant at);
// Any RFC 3339 date-time; none when the text is not one.
std::optional<Instant> parse_timestamp(std::string_view text);

// The expiry is present, readable and not after `now`.
bool is_expired(const MemoryEntry& entry, Instant now);
// Status active and not expired; a pin does not protect from expiry.
bool is_active(const MemoryEntry& entry, Instant now);

// None when the line is no entry (prose, a heading, a quoted bullet without metadata, ...).
Result<std::optional<MemoryEntry>> parse_entry_line(std::string_view line);
// The annotated line, without a terminator.
Result<std::string> render_entry_line(const MemoryEntry& entry);

// The content trimmed, or the one-line refusal.
Result<std::string> checked_content(std::string_view content);

struct KeepExpiry {};
struct ClearExpiry {};
using ExpiryChange = std::variant<KeepExpiry, ClearExpiry, std::string>;

struct MemoryPatch {
    std::optional<std::string> content;
    std::optional<std::string> topic;   // empty clears
    std::optional<std::string> source;  // empty clears
    ExpiryChange expires_at = KeepExpiry{};
    std::optional<bool> pinned;
    std::optional<MemoryStatus> status;
};

// Applies every change or none; a real change moves updated_at forward (never back).
Result<void> apply_patch(MemoryEntry& entry, const MemoryPatch& patch, Instant now);

// The entry as JSON: content, id, the timestamps, topic and source when present, status, pinned.
nlohmann::ordered_json entry_json(const MemoryEntry& entry);

// A status from its JSON form: one of the three names, nothing else.
Result<MemoryStatus> read_status(const nlohmann::ordered_json& value);

}  // namespace quorvel::capabilities::memory
