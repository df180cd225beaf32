// Moving a legacy-layout session into the native layout: its conversation written as an event
// log, its sidecars copied, the index written last, and the legacy files moved aside.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/transcript.hpp"
#include "kernel/session/event.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kSessionSidecarLimit = 536870912;

// The legacy files a cut-over moves aside as `<id>.<extension>.migrated`.
inline constexpr std::array<std::string_view, 8> kLegacyLeftoverExtensions{
    "snapshot", "snapshot.inflight", "meta", "jsonl", "ui.json", "rewind.json", "rewind.txn.json", "todos.json"};

// The legacy session as native events: the converted conversation stamped with its turn times,
// then a title event when the session has a real name.
std::vector<kernel::session::EventRecord> cutover_events(const LoadedSession& session,
                                                         const std::map<std::uint64_t, TurnTimes>& times);
// The event log's header for a legacy session; its context is the conversation's system prompt.
kernel::session::SessionHeader cutover_header(const LoadedSession& session);

// Writes `<id>.events` and the native sidecars under the metadata lock, then `<id>.index`, then
// moves the legacy files aside. A failure before the index leaves the legacy layout in force, so
// the next opening cuts over again.
Result<void> cut_over_to_native(const std::filesystem::path& dir, std::string_view id, const LoadedSession& session);

// Renames each legacy file of the session to `<name>.migrated`, replacing an earlier one; links
// are renamed, not followed. Stops at the first failed rename.
Result<void> migrate_legacy_leftovers(const std::filesystem::path& dir, std::string_view id);

// The metadata of every session of the folder whose parent is `id`, newest first.
std::vector<SessionMeta> list_child_metas(const std::filesystem::path& dir, std::string_view id);

}  // namespace quorvel::capabilities::session
