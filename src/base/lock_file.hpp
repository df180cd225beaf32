// Exclusive advisory lock files (flock on a close-on-exec descriptor), held until destruction.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace quorvel {

class LockFile {
public:
    // Waits as long as it takes.
    static Result<LockFile> acquire(const std::filesystem::path& path);
    // nullopt when another holder has the lock.
    static Result<std::optional<LockFile>> try_acquire(const std::filesystem::path& path);
    // Retries with short sleeps on `clock`; a timed_out error once `timeout` has passed.
    static Result<LockFile> acquire_for(const std::filesystem::path& path, std::chrono::nanoseconds timeout,
                                        Clock& clock = system_clock());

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
