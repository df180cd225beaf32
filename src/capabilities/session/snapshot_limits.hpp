// The size limits every stored conversation must respect, checked before storing and after reading.
#pragma once

#include "base/result.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kSnapshotMessagesLimit = 100000;
inline constexpr std::uint64_t kMessageFieldLimit = 8388608;
inline constexpr std::uint64_t kImageDataLimit = 33554432;

// FutureSchema for a newer version, else the first field over its limit as TooLarge.
Result<void> validate_snapshot(const kernel::SessionSnapshot& snapshot);

}  // namespace quorvel::capabilities::session
