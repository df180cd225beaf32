// FairQueue: waiters admitted strictly in arrival order, the base of the async lock and semaphore.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/async/cancel.hpp"
#include "base/async/detail/event.hpp"
#include "base/async/task.hpp"

namespace quorvel::async::detail {

// `Policy` holds what is free and says whether a need fits:
//   using Need = ...; bool admits(const Need&) const; void take(const Need&); void give(const Need&);
// A waiter that does not fit holds back every later one, so nobody starves.
template <class Policy>
class FairQueue {
public:
    using Need = typename Policy::Need;

    explicit FairQueue(Policy policy) : policy_(std::move(policy)) {}

    // Waits for the turn of `need`; fails with cancelled_error() when `token` (or the task's
    // slot, or shutdown) cancels the wait, and then holds nothing.
    Task<Result<void>> acquire(Need need, const CancelToken* token) {
        auto ticket = std::make_shared<Ticket>(Ticket{need, false});
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(ticket);
            admit_locked();
            if (ticket->granted) co_return ok();
        }
        for (;;) {
            const std::uint64_t seen = changed_.epoch();
            {
                std::lock_guard lock(mutex_);
                if (ticket->granted) co_return ok();
            }
            Result<void> woken = co_await changed_.wait(seen, token);
            if (!woken) {
                withdraw(ticket);
                co_return woken.error();
            }
        }
    }

    void release(const Need& need) {
        {
            std::lock_guard lock(mutex_);
            policy_.give(need);
            admit_locked();
        }
        changed_.notify_all();
    }

    template <class F>
    auto inspect(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(policy_, queue_.size());
    }

private:
    struct Ticket {
        Need need;
        bool granted;
    };

    void admit_locked() {
        while (!queue_.empty() && policy_.admits(queue_.front()->need)) {
            policy_.take(queue_.front()->need);
            queue_.front()->granted = true;
            queue_.pop_front();
        }
    }

    // A cancelled waiter leaves the queue; one granted in the meantime gives its grant back.
    void withdraw(const std::shared_ptr<Ticket>& ticket) {
        {
            std::lock_guard lock(mutex_);
            if (ticket->granted) {
                policy_.give(ticket->need);
            } else {
                std::erase(queue_, ticket);
            }
            admit_locked();
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    Policy policy_;
    std::deque<std::shared_ptr<Ticket>> queue_;
    Event changed_;
};

}  // namespace quorvel::async::detail
