// Receiving with a deadline on an injectable clock. On the system clock the channel's own timed
// wait is used; on an injected clock (tests) the wait is cut into short real slices, so a clock
// that another thread moves on is seen within one slice.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"

namespace quorvel::async {

inline constexpr std::chrono::milliseconds kInjectedClockSlice{10};

// `Receiver` is a channel or oneshot receiver; the result is its `recv_until` result, or
// timed_out_error() once `clock` reaches `deadline`.
template <class Receiver>
auto recv_by(const quorvel::Clock& clock, Receiver& receiver, quorvel::Clock::MonoTime deadline)
    -> decltype(receiver.recv_until(std::chrono::steady_clock::now())) {
    const bool real_clock = &clock == &quorvel::system_clock();
    for (;;) {
        const auto remaining = deadline - clock.mono_now();
        if (remaining <= quorvel::Clock::MonoTime::duration::zero()) co_return timed_out_error();
        const auto slice = real_clock ? remaining
                                      : std::min<quorvel::Clock::MonoTime::duration>(remaining, kInjectedClockSlice);
        auto got = co_await receiver.recv_until(std::chrono::steady_clock::now() +
                                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(slice));
        if (got || got.error().kind() != ErrorKind::timed_out) co_return got;
    }
}

}  // namespace quorvel::async
