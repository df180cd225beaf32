// Exclusive advisory lock files (flock on a close-on-exec descriptor), held until destruction.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {

// Lock files are opened without following links and must be regular files (else an
// invalid-data error), so a link or FIFO planted in a lock file's place is never used.
class LockFile {
public:
    // Waits as long as it takes.
    static Result<LockFile> acquire(const std::filesystem::path& path);
    // nullopt when another holder has the lock.
    static Result<std::optional<LockFile>> try_acquire(const std::filesystem::path& path);
    // As try_acquire, the lock file taken by its name in the open folder `folder_fd`, so that a
    // folder swapped for a link since it was opened is never used; `path` names it in messages.
    static Result<std::optional<LockFile>> try_acquire_at(int folder_fd, const std::filesystem::path& path);
    // Retries every `retry_interval` (less near the deadline) on `clock`; at least one attempt is
    // made, and a timed_out error is returned once `timeout` has passed.
    static Result<LockFile> acquire_for(const std::filesystem::path& path, std::chrono::nanoseconds timeout,
                                        Clock& clock = system_clock(),
                                        std::chrono::nanoseconds retry_interval = std::chrono::milliseconds(10));
    // As acquire_for, on a descriptor the caller opened (its checks are the caller's); `interrupted`
    // is asked before every pause and ends the wait with its error.
    static Result<LockFile> lock_for(UniqueFd fd, std::filesystem::path path, std::chrono::nanoseconds timeout,
                                     Clock& clock, std::chrono::nanoseconds retry_interval,
                                     const std::function<Result<void>()>& interrupted = {});

    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    ~LockFile();

    const std::filesystem::path& path() const { return path_; }

private:
    LockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void release();

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace quorvel
