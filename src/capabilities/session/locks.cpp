// Metadata lock and leases on flock.
#include "capabilities/session/locks.hpp"

#include "capabilities/session/files.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace {

// A failed open or lock of a session lock file as a store error.
Error lock_failure(const std::filesystem::path& path, std::string_view id, const Error& error) {
    // A lock held elsewhere and a wait that ran out get the same answer, SessionInUse with the id
    // and lock path, so callers need not tell them apart.
    if (is_lock_contention(error) || error.kind() == ErrorKind::timed_out) {
        return into_io_error(store_err::SessionInUse{std::string(id), path});
    }
    if (error.kind() == ErrorKind::invalid_data) return unsafe_file(path, std::string(kOpenedNotRegularReason));
    return io_error(path, error);
}

// The id is validated before the disk is touched, so a rejected id creates no folder and reaches
// no path. path_of chooses the lock, meta_lock_path or lease_path.
Result<std::filesystem::path> prepare_lock_file(const std::filesystem::path& dir, std::string_view id,
                                                Result<std::filesystem::path> (*path_of)(const std::filesystem::path&,
                                                                                         std::string_view)) {
    QV_TRY(validate_session_id(id));
    QV_TRY(create_session_dirs(dir));
    std::filesystem::path path = QV_TRY(path_of(dir, id));
    QV_TRY(ensure_regular_file(path));
    return path;
}

}  // namespace

bool is_lock_contention(const Error& error) {
    if (error.kind() == ErrorKind::would_block) return true;
    if (const auto* os = error.detail<OsErrorCode>()) return os->code == 32 || os->code == 33;
    return false;
}

Result<MetaLock> lock_session_meta(const std::filesystem::path& dir, std::string_view id, Clock& clock) {
    const std::filesystem::path path = QV_TRY(prepare_lock_file(dir, id, meta_lock_path));
    auto lock = LockFile::acquire_for(path, kMetaLockTimeout, clock, kMetaLockRetry);
    if (!lock) return lock_failure(path, id, lock.error());
    return MetaLock{std::move(lock).value()};
}

Result<std::shared_ptr<SessionLease>> acquire_lease(const std::filesystem::path& dir, std::string_view id) {
    std::filesystem::path path = QV_TRY(prepare_lock_file(dir, id, lease_path));
    auto lock = LockFile::try_acquire(path);
    if (!lock) return lock_failure(path, id, lock.error());
    // try_acquire can also succeed without a lock, an empty optional, and that too is reported as
    // SessionInUse.
    if (!*lock) return into_io_error(store_err::SessionInUse{std::string(id), path});
    // The path is moved only here, after the last branch that reports it. The lease keeps its id
    // and path so that check_lease can compare them later.
    return std::make_shared<SessionLease>(SessionLease{std::string(id), std::move(path), std::move(**lock)});
}

// Rebuilds the path from the folder and the lease's own id. Path equality compares the spelled
// elements, not the files they reach, so pass the folder in the form given to acquire_lease.
Result<void> check_lease(const std::filesystem::path& dir, const SessionLease& lease) {
    const std::filesystem::path expected = QV_TRY(lease_path(dir, lease.id));
    if (expected == lease.path) return ok();
    return into_io_error(store_err::LeaseMismatch{lease.id, expected, lease.path});
}

}  // namespace quorvel::capabilities::session
