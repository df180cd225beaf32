// The metadata and log header written for a new session, and the one snapshot version a
// runtime may rebind a session to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta.hpp"
#include "kernel/message.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::coding::parts {

inline constexpr std::uint32_t kSupportedSnapshotVersion = 1;

// Invalid data unless the snapshot is of the supported version: rebinding a session to a
// conversation this build cannot read would leave the session empty.
Result<void> check_snapshot_version(const kernel::SessionSnapshot& snapshot);

// Named "session-<id>", created and updated at `now_ms`, every counter and list empty; the owner
// is left unconfirmed for the caller to set.
capabilities::session::SessionMeta new_session_record(std::string_view id, std::string_view working_dir,
                                                      std::uint64_t now_ms);

// Removes the index and log a start wrote for the new session `lease` holds, so that a start
// failing after the session was written leaves no empty session to list. The index goes first:
// a log without its index is neither listed nor opened.
Result<void> discard_new_session(const std::filesystem::path& dir, const capabilities::session::SessionLease& lease);

// The current log version, `id`, created now on `clock`; every optional member absent.
kernel::session::SessionHeader new_session_stamp(std::string_view id, const Clock& clock = system_clock());

}  // namespace quorvel::coding::parts
