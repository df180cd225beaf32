// The provider failure record (the engine's type) and a short way to make one.
#pragma once

#include <string>

#include "kernel/provider/stream_event.hpp"

namespace quorvel::capabilities::provider {

using ProviderError = kernel::provider::ProviderError;

// An error with a message only: no code, no status.
inline ProviderError plain_error(std::string message, bool retryable = false) {
    ProviderError e;
    e.message = std::move(message);
    e.retryable = retryable;
    return e;
}

}  // namespace quorvel::capabilities::provider
