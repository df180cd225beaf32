// The per-session metadata lock (meta.lock, waited for up to 10 s) and the lease a runtime holds
// on its session for its whole life (never waited for).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/lock_file.hpp"
#include "base/result.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::chrono::seconds kMetaLockTimeout{10};
inline constexpr std::chrono::milliseconds kMetaLockRetry{25};

// True when the failure means that the lock is held elsewhere.
bool is_lock_contention(const Error& error);

// The held metadata lock; released when dropped.
struct MetaLock {
    LockFile file;
};

// Validates the id, creates the project folder, refuses a link in the lock file's place and
// takes the exclusive lock, retrying every 25 ms until 10 s have passed on `clock`; then
// SessionInUse.
Result<MetaLock> lock_session_meta(const std::filesystem::path& dir, std::string_view id,
                                   Clock& clock = system_clock());

// A runtime's exclusive hold on one session, shared; the lock goes with the last holder.
struct SessionLease {
    std::string id;
    std::filesystem::path path;
    LockFile file;
};

// Fails at once with SessionInUse when any other handle, in this process or another, holds it.
Result<std::shared_ptr<SessionLease>> acquire_lease(const std::filesystem::path& dir, std::string_view id);

// LeaseMismatch when the lease is not this folder's lease for its id; no file-system access.
Result<void> check_lease(const std::filesystem::path& dir, const SessionLease& lease);

}  // namespace quorvel::capabilities::session
