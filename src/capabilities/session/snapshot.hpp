// The conversation snapshot as stored: encoding, decoding, reading `<id>.snapshot` and the change
// tests a commit makes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kSnapshotLimit = 67108864;

// Compact JSON, keys in order; TooLarge (kind, 64 MiB, length) above the limit.
Result<std::string> encode_snapshot(const kernel::SessionSnapshot& snapshot, std::string_view kind);
// Exactly one JSON value of the snapshot's shape, else Corrupt ("snapshot"). Not validated.
Result<kernel::SessionSnapshot> decode_snapshot(std::string_view bytes);

// A snapshot read from its file, with the exact bytes read.
struct StoredSnapshot {
    kernel::SessionSnapshot snapshot;
    std::string bytes;
};
// Bounded read, decode and validation; the first failure is returned.
Result<StoredSnapshot> read_snapshot_file(const std::filesystem::path& dir, std::string_view id);
// As read_snapshot_file, with a missing file giving nothing.
Result<std::optional<StoredSnapshot>> read_snapshot_opt(const std::filesystem::path& dir, std::string_view id);

bool snapshots_equal(const kernel::SessionSnapshot& a, const kernel::SessionSnapshot& b);
// Both present: not equal; otherwise whether exactly one is present.
bool snapshot_changed(const kernel::SessionSnapshot* stored, const kernel::SessionSnapshot* supplied);

}  // namespace quorvel::capabilities::session
