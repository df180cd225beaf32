// The in-flight snapshot `<id>.snapshot.inflight`: the conversation with a running turn's prompt,
// kept so that a session whose process died mid-turn can offer that prompt again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kInflightSnapshotLimit = 67108864;
inline constexpr std::uint32_t kInflightSnapshotVersion = 1;

struct InflightSnapshot {
    std::uint32_t version = kInflightSnapshotVersion;
    // Whether the prompt may still be offered again: false once the turn went past its checkpoint.
    bool replay_safe = false;
    kernel::SessionSnapshot snapshot;

    bool operator==(const InflightSnapshot&) const = default;
};

Result<std::filesystem::path> inflight_snapshot_path(const std::filesystem::path& dir, std::string_view id);

// Compact JSON, keys in field order; TooLarge ("inflight snapshot") above 64 MiB.
Result<std::string> encode_inflight_snapshot(const InflightSnapshot& record);

// Nothing when there is no file. Reads the object form (all three keys required) and the array
// form of exactly three values in field order; anything else, another version or a snapshot over
// the stored limits is an error.
Result<std::optional<InflightSnapshot>> read_inflight_snapshot(const std::filesystem::path& dir, std::string_view id);

// Removes the file; an invalid id, a missing file and a failed removal are all ignored.
void remove_inflight_snapshot(const std::filesystem::path& dir, std::string_view id);

}  // namespace quorvel::capabilities::session
