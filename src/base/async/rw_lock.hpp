// RwLock: a fair first-come first-served asynchronous read-write lock that guards no data.
#pragma once

#include <cstddef>
#include <memory>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"

namespace quorvel::async {

// Shared holders overlap; an exclusive holder is alone. Waiters are served in arrival order: a
// shared request behind a waiting exclusive one waits for it. Holding across co_await is the point.
class RwLock {
public:
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();
        // Gives the hold back now.
        void unlock();

    private:
        friend class RwLock;
        struct Held;
        explicit Guard(std::shared_ptr<Held> held) : held_(std::move(held)) {}
        std::shared_ptr<Held> held_;
    };

    RwLock();

    // Fail with cancelled_error() when the token, the task's slot or shutdown ends the wait.
    Task<Result<Guard>> lock_shared(const CancelToken* token = nullptr);
    Task<Result<Guard>> lock(const CancelToken* token = nullptr);

    std::size_t readers() const;
    bool locked_exclusive() const;
    std::size_t waiting() const;

    struct State;

private:
    Task<Result<Guard>> acquire(bool exclusive, const CancelToken* token);
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::async
