// The event stream of one chat-completions response, with reconnection before the first content.
#pragma once

#include <atomic>
#include <memory>

#include "capabilities/provider/latency.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/retry.hpp"
#include "capabilities/provider/watchdog.hpp"

namespace quorvel::capabilities::provider::openai_compat {

struct ChatStreamInputs {
    OpenResponse response;
    std::shared_ptr<latency::RequestTiming> timing;
    watchdog::Limits limits;
    OpenRequest reopen;  // the opening inputs, for reconnecting
    std::shared_ptr<std::atomic<bool>> reasoning_field_is_plain;
};

EventStreamPtr make_chat_stream(ChatStreamInputs inputs);

}  // namespace quorvel::capabilities::provider::openai_compat
