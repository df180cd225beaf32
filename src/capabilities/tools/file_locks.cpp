// Per-file edit locks.
#include "capabilities/tools/file_locks.hpp"

#include <map>
#include <utility>

#include "capabilities/world/detail/resolve.hpp"

namespace quorvel::capabilities::tools {

// Makes tasks that edit the same file take turns. lock_file gets the file's shared AsyncMutex from
// file_edit_lock, waits until it can set `locked_`, and returns a guard whose destructor clears
// the flag and wakes the waiters. The inner std::mutex covers only the flag and is not held across
// a suspension.
async::Task<Result<void>> AsyncMutex::lock(async::CancelToken cancel) {
    for (;;) {
        // Read before the flag is tested, so an unlock between the test and the wait is not
        // missed.
        const std::uint64_t seen = released_.epoch();
        {
            std::lock_guard guard(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return ok();
            }
        }
        auto waited = co_await released_.wait(seen, &cancel);
        if (!waited) co_return std::move(waited).error();
    }
}

void AsyncMutex::unlock() {
    {
        std::lock_guard guard(mutex_);
        locked_ = false;
    }
    released_.notify_all();
}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
        // The lock held so far must be released first, or its waiters would wait forever.
        if (mutex_) mutex_->unlock();
        mutex_ = std::move(other.mutex_);
    }
    return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() {
    if (mutex_) mutex_->unlock();
}

std::shared_ptr<AsyncMutex> file_edit_lock(const std::filesystem::path& path) {
    static std::mutex table_mutex;
    static std::map<std::filesystem::path, std::weak_ptr<AsyncMutex>> table;
    const std::filesystem::path key = world::detail::canonical_or_none(path).value_or(path);
    std::lock_guard guard(table_mutex);
    // Dropping expired entries at each lookup keeps the table from growing with every file ever
    // edited.
    for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
    if (auto it = table.find(key); it != table.end())
        if (auto live = it->second.lock()) return live;
    auto made = std::make_shared<AsyncMutex>();
    table[key] = made;
    return made;
}

async::Task<Result<AsyncMutexGuard>> lock_file(std::filesystem::path path, async::CancelToken cancel) {
    std::shared_ptr<AsyncMutex> mutex = file_edit_lock(path);
    auto taken = co_await mutex->lock(std::move(cancel));
    if (!taken) co_return std::move(taken).error();
    co_return AsyncMutexGuard(std::move(mutex));
}

}  // namespace quorvel::capabilities::tools
