// The lifecycle cell: whether a runtime still runs, one writer (the runtime) and readers in handles.
#pragma once

#include <cstdint>

#include "base/async/watch.hpp"

namespace quorvel::coding::runtime {

// The state of a runtime that runs and takes commands; anything else means it has ended.
inline constexpr std::uint8_t kLifecycleRunning = 2;

// The exit record: the state (0 after a release, 1 after any other end) and whether the last stop
// of the agent timed out.
struct LifecycleRecord {
    std::uint8_t state = kLifecycleRunning;
    bool stop_timed_out = false;
    bool operator==(const LifecycleRecord&) const = default;
};

using LifecycleWriter = async::WatchSender<LifecycleRecord>;
using LifecycleReader = async::WatchReceiver<LifecycleRecord>;

}  // namespace quorvel::coding::runtime
