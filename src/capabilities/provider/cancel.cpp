// Blocking, cancellable waits.
#include "capabilities/provider/cancel.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel::capabilities::provider {

// Blocks until the deadline passes or the token is cancelled, returning true on cancellation;
// without a token it just sleeps. The callback co-owns the wake state, so a late call never
// touches a dead stack frame.
bool wait_cancel_until(const CancelToken* token, std::chrono::steady_clock::time_point deadline) {
    if (!token) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    struct Wake {
        std::mutex m;
        std::condition_variable cv;
        bool fired = false;
    };
    auto wake = std::make_shared<Wake>();
    auto reg = token->on_cancel([wake] {
        std::lock_guard lock(wake->m);
        wake->fired = true;
        wake->cv.notify_all();
    });
    std::unique_lock lock(wake->m);
    // The predicate absorbs spurious wakeups and a callback that fired before the wait began.
    wake->cv.wait_until(lock, deadline, [&] { return wake->fired; });
    return wake->fired || token->is_cancelled();
}

}  // namespace quorvel::capabilities::provider
