// The lifecycle cell: whether a runtime still runs, one writer (the runtime) and readers in handles.
#pragma once

#include <cstdint>

#include "base/async/watch.hpp"

namespace quorvel::coding::runtime {

// The value of a runtime that runs and takes commands; anything else means it has ended.
inline constexpr std::uint8_t kLifecycleRunning = 2;

using LifecycleWriter = async::WatchSender<std::uint8_t>;
using LifecycleReader = async::WatchReceiver<std::uint8_t>;

}  // namespace quorvel::coding::runtime
