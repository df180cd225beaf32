// Reading other sessions on the blocking pool without letting a slow disk hold the caller: the
// answer is awaited for a limited time and until cancellation; a read that outlives the wait goes
// on and its answer is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"

namespace quorvel::coding::session_reference {

using DetachedRead = std::function<Result<std::string>()>;

// The outer error is the wait's: kind timed_out or cancelled, or a read that threw; the
// inner result is the read's own.
async::Task<Result<Result<std::string>>> await_detached(DetachedRead read, std::chrono::milliseconds limit,
                                                        async::CancelToken cancel);

}  // namespace quorvel::coding::session_reference
