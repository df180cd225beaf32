// BlockingPool: threads for blocking work, started on demand up to a limit, ended when idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

namespace quorvel::async::detail {

class BlockingPool {
public:
    // `on_thread_start` runs first on every new thread (naming, thread-local set-up). A thread
    // idle for `keep_alive` ends; a later job starts a new one.
    BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                 std::function<void()> on_thread_start);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Queues a job; starts a thread when none is idle and the limit allows. Returns false after
    // shutdown (the job is dropped).
    bool submit(std::packaged_task<void()> job);

    // Lets running jobs finish, drops queued ones and waits until every thread has ended.
    void shutdown();

    // Threads alive now.
    std::size_t thread_count() const;

private:
    void run();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    std::function<void()> on_thread_start_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::deque<std::packaged_task<void()>> queue_;
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace quorvel::async::detail
