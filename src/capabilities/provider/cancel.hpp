// Blocking waits that end at once when a cancel token fires.
#pragma once

#include <chrono>

#include "base/async/cancel.hpp"

namespace quorvel::capabilities::provider {

using CancelToken = async::CancelToken;

// Waits until the deadline or the cancellation of the token (when given); true when cancelled.
bool wait_cancel_until(const CancelToken* token, std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::capabilities::provider
