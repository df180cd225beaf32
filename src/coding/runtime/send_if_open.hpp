// Sending on a channel the runtime may not have, or whose reader may be gone.
#pragma once

#include <optional>
#include <utility>

#include "base/async/channel.hpp"

namespace quorvel::coding::runtime {

// True when the channel took the message; without a sender, or with a closed channel, the message
// is dropped.
template <typename T>
bool send_if_open(std::optional<async::Sender<T>>& sender, T message) {
    if (!sender) return false;
    return sender->try_send(std::move(message)) == async::TrySend::sent;
}

}  // namespace quorvel::coding::runtime
