// Forking a session: a new session that starts as a copy of an existing one and records where it
// came from, returned opened and leased.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/locks.hpp"

namespace quorvel::capabilities::session {

struct ForkedSession {
    LoadedSession session;
    std::shared_ptr<SessionLease> lease;
};

// The parent's metadata with the fork's id, name, times, native owner and fork record.
SessionMeta fork_meta(const SessionMeta& parent, std::string_view new_id, std::int64_t forked_at_ms);

// Removes earlier forks of the family made at `forked_at_ms` that nothing was added to and whose
// log is missing or empty, then copies the parent (a native parent's records written with the new
// header in one atomic write, a legacy one through the import). A failed copy of a native parent
// removes the new session's files.
Result<ForkedSession> fork_session(const std::filesystem::path& dir, std::string_view parent_id,
                                   std::string_view new_id, std::int64_t forked_at_ms);

}  // namespace quorvel::capabilities::session
