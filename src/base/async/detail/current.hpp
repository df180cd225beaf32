// Access to the runtime that owns the calling thread (worker or blocking thread), if any.
#pragma once

namespace quorvel::async {
class CancelToken;
}

namespace quorvel::async::detail {

class RuntimeCore;

// The runtime of the calling thread, or null on other threads.
RuntimeCore* current_runtime();
// The token cancelled when the calling thread's runtime shuts down, or null.
const CancelToken* current_shutdown_token();

}  // namespace quorvel::async::detail
