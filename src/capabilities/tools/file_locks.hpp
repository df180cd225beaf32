// The process-wide per-file locks that keep edits of one file from interleaving.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/async/cancel.hpp"
#include "base/async/detail/event.hpp"
#include "base/async/task.hpp"

namespace quorvel::capabilities::tools {

// A mutual-exclusion lock that tasks wait for without blocking a thread.
class AsyncMutex {
public:
    // Waits until the lock is free and takes it; fails with cancelled_error() when `cancel` fires.
    async::Task<Result<void>> lock(async::CancelToken cancel);
    void unlock();

private:
    std::mutex mutex_;
    bool locked_ = false;
    async::detail::Event released_;
};

// Holds a lock taken on an AsyncMutex and releases it when dropped.
class [[nodiscard]] AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    explicit AsyncMutexGuard(std::shared_ptr<AsyncMutex> mutex) : mutex_(std::move(mutex)) {}
    AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    ~AsyncMutexGuard();

private:
    std::shared_ptr<AsyncMutex> mutex_;
};

// The lock of one file, keyed by its canonical path (the path as given when that fails). Only
// weak references are kept: a lock lives while someone holds it.
std::shared_ptr<AsyncMutex> file_edit_lock(const std::filesystem::path& path);

// Waits for the file's lock and returns the guard holding it.
async::Task<Result<AsyncMutexGuard>> lock_file(std::filesystem::path path, async::CancelToken cancel);

}  // namespace quorvel::capabilities::tools
