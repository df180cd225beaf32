// Doorbell: one wake-up signal that several sources ring, so a task can wait for any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/detail/event.hpp"
#include "base/async/task.hpp"

namespace quorvel::async {

// Copies share one signal. An empty doorbell (default-constructed) ignores rings.
class Doorbell {
public:
    Doorbell() = default;
    static Doorbell make() {
        Doorbell bell;
        bell.event_ = std::make_shared<detail::Event>();
        return bell;
    }

    explicit operator bool() const { return event_ != nullptr; }
    // Read before checking the sources; a ring after the read ends the next `wait`.
    std::uint64_t epoch() const { return event_ ? event_->epoch() : 0; }
    void ring() const {
        if (event_) event_->notify_all();
    }
    // Ends once rung since `seen`, or at `deadline`; fails with cancelled_error() on cancellation.
    Task<Result<void>> wait(std::uint64_t seen,
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const {
        return event_->wait(seen, nullptr, deadline);
    }

private:
    std::shared_ptr<detail::Event> event_;
};

}  // namespace quorvel::async
