// BlockingPool: one queue under one mutex; threads are detached and counted, so idle ones can
// end on their own and shutdown waits for the count to reach zero.
#include "base/async/detail/blocking_pool.hpp"

#include <thread>

namespace quorvel::async::detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> on_thread_start)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::packaged_task<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || live_ >= max_threads_) {
        lock.unlock();
        wake_.notify_one();
        return true;
    }
    std::thread thread([this] { run(); });
    thread.detach();
    ++live_;
    return true;
}

void BlockingPool::run() {
    if (on_thread_start_) on_thread_start_();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool woken = wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken || stopping_) break;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = {};
        lock.lock();
    }
    // Nothing of the pool is touched after this: shutdown may destroy it as soon as we unlock.
    if (--live_ == 0) all_ended_.notify_all();
}

void BlockingPool::shutdown() {
    std::deque<std::packaged_task<void()>> dropped;
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    all_ended_.wait(lock, [this] { return live_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

}  // namespace quorvel::async::detail
