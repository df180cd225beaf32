// Jobs handed in by one producer, run on several threads, and taken back one at a time in the
// order they were handed in: whichever thread finishes the oldest job takes it and every finished
// job after it, so nobody waits to hand results on. The window bounds how far the producer runs ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::capabilities::world::detail {

template <typename Job, typename Outcome>
class OrderedPipeline {
public:
    // run(job, outcome, worker) fills the outcome off the lock; take(job, outcome) sees outcomes in
    // order, one thread at a time, and returns false to stop everything.
    using Run = std::function<void(Job&, Outcome&, std::size_t worker)>;
    using Take = std::function<bool(Job&, Outcome&)>;

    OrderedPipeline(std::size_t window, Run run, Take take)
        : window_(window), run_(std::move(run)), take_(std::move(take)) {}

    // Producer side; the producer is worker 0 and runs jobs itself while the window is full. Jobs
    // wait in a local chunk and go in together, so the producer takes the lock (and wakes the
    // workers) once per chunk. False once stopped: the job is dropped.
    bool push(Job job) {
        if (stopped()) return false;
        chunk_.push_back(std::move(job));
        if (chunk_.size() >= kChunk) return hand_in();
        return true;
    }
    // No more jobs: the chunk in hand goes in and workers leave once all are claimed.
    void close() {
        hand_in();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        work_.notify_all();
    }
    bool stopped() const { return stopped_flag_.load(std::memory_order_relaxed); }
    // Ends the work early: workers leave after the job in hand, the producer's pushes fail.
    void stop() {
        std::lock_guard lock(mutex_);
        stop_locked();
    }

    // Worker side: runs jobs until all are run after close(), or until stopped.
    void serve(std::size_t worker) {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopped_ || claimed_ < slots_.size() || closed_; });
            if (stopped_ || claimed_ >= slots_.size()) return;
            run_one(lock, worker);
        }
    }
    // The first exception a job or a take threw, if any.
    std::exception_ptr failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    static constexpr std::size_t kChunk = 16;

    struct Slot {
        Job job;
        Outcome outcome{};
        bool done = false;
    };

    bool hand_in() {
        if (chunk_.empty()) return !stopped();
        std::unique_lock lock(mutex_);
        while (!stopped_ && slots_.size() >= window_) {
            if (claimed_ < slots_.size()) run_one(lock, 0);
            else room_.wait(lock);
        }
        if (stopped_) {
            chunk_.clear();
            return false;
        }
        for (Job& job : chunk_) slots_.push_back(Slot{std::move(job)});
        chunk_.clear();
        lock.unlock();
        work_.notify_all();
        return true;
    }

    void stop_locked() {
        stopped_ = true;
        stopped_flag_.store(true, std::memory_order_relaxed);
        room_.notify_all();
        work_.notify_all();
    }

    // A job or a take that throws stops everything; the first exception is kept for the owner.
    void fail_locked() {
        if (!failure_) failure_ = std::current_exception();
        stop_locked();
    }

    void run_one(std::unique_lock<std::mutex>& lock, std::size_t worker) {
        Slot& slot = slots_[claimed_++];
        lock.unlock();
        try {
            run_(slot.job, slot.outcome, worker);
        } catch (...) {
            lock.lock();
            fail_locked();
            return;
        }
        lock.lock();
        slot.done = true;
        take_finished(lock);
    }

    // Hands on every finished slot at the front, unless another thread is already doing so (it
    // sees this one before it lets go). Slots before `claimed_` stay put: only this pops them.
    void take_finished(std::unique_lock<std::mutex>& lock) {
        if (taking_) return;
        taking_ = true;
        while (!stopped_ && !slots_.empty() && slots_.front().done) {
            Slot& front = slots_.front();
            lock.unlock();
            bool more = false;
            try {
                more = take_(front.job, front.outcome);
            } catch (...) {
                lock.lock();
                fail_locked();
                break;
            }
            lock.lock();
            slots_.pop_front();
            --claimed_;
            room_.notify_one();
            if (!more) stop_locked();
        }
        taking_ = false;
    }

    const std::size_t window_;
    Run run_;
    Take take_;
    std::vector<Job> chunk_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<Slot> slots_;
    std::size_t claimed_ = 0;  // slots from the front that a worker has taken
    bool closed_ = false;
    bool stopped_ = false;
    bool taking_ = false;
    std::atomic<bool> stopped_flag_{false};
    std::exception_ptr failure_;
};

}  // namespace quorvel::capabilities::world::detail
