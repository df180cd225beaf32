// Semaphore: a fair first-come first-served asynchronous counting semaphore.
#pragma once

#include <cstddef>
#include <memory>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"

namespace quorvel::async {

class Semaphore {
public:
    class [[nodiscard]] Permit {
    public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();
        void release();

    private:
        friend class Semaphore;
        struct Held;
        explicit Permit(std::shared_ptr<Held> held) : held_(std::move(held)) {}
        std::shared_ptr<Held> held_;
    };

    explicit Semaphore(std::size_t permits);

    // Waits in arrival order for `count` permits; fails with cancelled_error() as RwLock does,
    // and at once with an invalid_input error when `count` exceeds the semaphore's permits.
    Task<Result<Permit>> acquire(std::size_t count = 1, const CancelToken* token = nullptr);

    std::size_t available() const;
    std::size_t waiting() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::async
