// Deleting a session: every file of either layout, its leftovers, its artifacts and its child
// sessions, under the leases of each.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/locks.hpp"

namespace quorvel::capabilities::session {

// The files a deletion removes, in order: legacy files, the todo and cut-over leftovers, then the
// native files with `<id>.index` last. The lease and the metadata lock file stay.
Result<std::vector<std::filesystem::path>> session_file_paths(const std::filesystem::path& dir, std::string_view id);

// Refuses the whole deletion (UnsafeFile, "delete target is not a regular file") before anything
// is removed when a session file name is taken by a folder or link; then deletes the children
// that can be leased (a busy child stays), the session's files and `<id>.artifacts`. Nothing is
// ever followed through a link.
Result<void> delete_session_files(const std::filesystem::path& dir, const SessionLease& lease);

}  // namespace quorvel::capabilities::session
