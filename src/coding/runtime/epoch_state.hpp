// State the runtime shares with the tasks working for it during one epoch: the epoch, a
// cancellation token for the epoch's work and the entries queued under it. A new epoch cancels the
// old work and forgets its entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "base/async/cancel.hpp"

namespace quorvel::coding::runtime {

template <typename Entry>
struct EpochState {
    std::atomic<std::uint64_t> epoch{0};
    // Taken before `queue_lock` whenever both are held.
    std::mutex token_lock;
    async::CancelToken token;
    std::mutex queue_lock;
    std::map<std::uint64_t, Entry> pending;

    // The epoch's token, for work started now.
    async::CancelToken current_token() {
        std::lock_guard hold(token_lock);
        return token;
    }
};

// Stores `epoch`, cancels the old token and installs a fresh one, then drops the pending entries,
// all while holding the token lock so no task sees the new token beside old entries.
template <typename Entry>
void begin_epoch(EpochState<Entry>& shared, std::uint64_t epoch) {
    shared.epoch.store(epoch, std::memory_order_release);
    std::lock_guard token_hold(shared.token_lock);
    shared.token.cancel();
    shared.token = async::CancelToken();
    std::lock_guard queue_hold(shared.queue_lock);
    std::map<std::uint64_t, Entry> dropped = std::exchange(shared.pending, {});
    // `dropped` goes out of scope first, so its entries are destroyed with both locks held.
}

}  // namespace quorvel::coding::runtime
