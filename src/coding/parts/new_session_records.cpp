// A new session's metadata and header, and the snapshot version check.
#include "coding/parts/new_session_records.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "capabilities/session/files.hpp"
#include "capabilities/session/paths.hpp"

namespace quorvel::coding::parts {

// Makes the metadata and header of a new session, removes its files again, and refuses snapshots
// of a version other than the supported one. A refused snapshot is an error, so its id is not
// bound to an empty conversation.
Result<void> check_snapshot_version(const kernel::SessionSnapshot& snapshot) {
    if (snapshot.version == kSupportedSnapshotVersion) return ok();
    return Error(ErrorKind::invalid_data, "session snapshot version " + std::to_string(snapshot.version) +
                                             " unsupported (this kernel supports " +
                                             std::to_string(kSupportedSnapshotVersion) +
                                             "); refusing to rebind the session id to an empty conversation");
}

capabilities::session::SessionMeta new_session_record(std::string_view id, std::string_view working_dir,
                                                      std::uint64_t now_ms) {
    capabilities::session::SessionMeta meta;
    meta.v = 1;
    meta.id = std::string(id);
    // An id of "ab12" gives the name "session-ab12".
    meta.name = "session-" + meta.id;
    meta.working_dir = std::string(working_dir);
    meta.created_at = static_cast<std::int64_t>(now_ms);
    meta.updated_at = meta.created_at;
    return meta;
}

Result<void> discard_new_session(const std::filesystem::path& dir, const capabilities::session::SessionLease& lease) {
    namespace session = capabilities::session;
    // Nothing may be deleted before the lease has been checked. Both paths are also worked out
    // first, so a failure there leaves the files untouched.
    QV_TRY(session::check_lease(dir, lease));
    const std::filesystem::path index = QV_TRY(session::index_path(dir, lease.id));
    const std::filesystem::path events = QV_TRY(session::native_events_path(dir, lease.id));
    for (const std::filesystem::path& path : {index, events}) {
        // A file that is already gone counts as removed, so a repeated call can succeed. Any other
        // failure stops the loop, and the index may be gone by then.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return session::io_error(path, errno);
    }
    return ok();
}

kernel::session::SessionHeader new_session_stamp(std::string_view id, const Clock& clock) {
    kernel::session::SessionHeader header;
    header.version = kernel::session::kHeaderVersion;
    header.id = std::string(id);
    // The time comes from the caller's clock.
    header.created_at = now_unix_ms(clock);
    return header;
}

}  // namespace quorvel::coding::parts
