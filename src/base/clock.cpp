// System and manual clocks.
#include "base/clock.hpp"

#include <thread>

namespace quorvel {

Clock::WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

Clock::MonoTime SystemClock::mono_now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

Clock& system_clock() {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race to it.
    static SystemClock clock;
    return clock;
}

std::uint64_t now_unix_ms(const Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    // A negative count cast to unsigned would wrap to a huge time, so it becomes 0.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1'700'000'000))) {}

// Monotonic time starts an hour after its epoch, so subtracting up to an hour never gives a
// negative time point.
ManualClock::ManualClock(WallTime wall_start) : wall_(wall_start), mono_(std::chrono::hours(1)) {}

Clock::WallTime ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

Clock::MonoTime ManualClock::mono_now() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    const MonoTime deadline = mono_ + duration;
    // Counted and announced with the mutex held until wait() releases it, so a thread returning
    // from wait_for_sleepers() can advance the clock knowing this deadline is already set.
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return mono_ >= deadline; });
    // The count drops only when the woken thread runs again, so sleepers() may still include it
    // just after advance().
    --sleepers_;
    changed_.notify_all();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    mono_ += duration;
    // The system clock's tick can be coarser than a nanosecond, in which case the cast drops the
    // remainder.
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
    changed_.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ >= count; });
}

}  // namespace quorvel
