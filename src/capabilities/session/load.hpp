// Loading a session (metadata, conversation, presentation) from either layout, and committing a
// replacement conversation and presentation with the metadata as one multi-file commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/presentation.hpp"
#include "capabilities/session/snapshot.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kNoByteLimit = std::numeric_limits<std::uint64_t>::max();

struct LoadedSession {
    SessionMeta meta;
    kernel::SessionSnapshot snapshot;
    PresentationFile presentation;
};

// Natively owned sessions only; a native session without its presentation sidecar has an empty
// one. `limit` caps the conversation's and the presentation's reads.
Result<LoadedSession> load_session(const std::filesystem::path& dir, std::string_view id,
                                   std::uint64_t limit = kNoByteLimit);
// Rebuilt from the event log when the session has an index, else read from `<id>.snapshot`.
Result<kernel::SessionSnapshot> load_snapshot_upto(const std::filesystem::path& dir, std::string_view id,
                                                   std::uint64_t limit);
Result<kernel::SessionSnapshot> load_snapshot(const std::filesystem::path& dir, std::string_view id);
// Not validated: the log is the truth, whatever its size.
Result<kernel::SessionSnapshot> snapshot_from_events(const std::filesystem::path& dir, std::string_view id,
                                                     std::uint64_t limit);
Result<kernel::SessionSnapshot> snapshot_from_events_default(const std::filesystem::path& dir, std::string_view id);
Result<PresentationFile> load_presentation(const std::filesystem::path& dir, std::string_view id);

// read_meta_for_update with a missing file giving nothing.
Result<std::optional<StoredMeta>> read_meta_opt(const std::filesystem::path& dir, std::string_view id);

bool metas_differ(const SessionMeta& a, const SessionMeta& b);

// What a commit replaces, as last read under the metadata lock, and what it writes. Supplied
// records travel with their encoded bytes.
struct ConversationCommit {
    std::optional<StoredMeta> stored_meta;
    std::optional<StoredSnapshot> stored_snapshot;
    std::optional<StoredPresentation> stored_presentation;
    // Rollback bytes for when no stored record was read.
    std::optional<std::string> previous_snapshot_bytes;
    std::optional<std::string> previous_presentation_bytes;
    std::optional<StoredSnapshot> snapshot;
    std::optional<StoredPresentation> presentation;
    StoredMeta meta;
};

// Writes only what changed, snapshot then presentation then metadata, and puts the earlier
// bytes back when a write fails. The caller holds the lease and the metadata lock.
Result<void> commit_snapshot_and_presentation(const std::filesystem::path& dir, std::string_view id,
                                              ConversationCommit commit);

// OwnershipConflict (with `operation`) for a legacy-owned session; a missing or damaged
// metadata file lets the operation pass.
Result<void> ensure_not_legacy_owned(const std::filesystem::path& dir, std::string_view id,
                                     std::string_view operation);

}  // namespace quorvel::capabilities::session
