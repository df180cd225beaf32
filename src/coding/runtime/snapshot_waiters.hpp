// The replies of snapshot requests that wait for the engine's next conversation snapshot.
#pragma once

#include <utility>
#include <vector>

#include "base/async/oneshot.hpp"
#include "base/result.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "coding/runtime/snapshot_answer.hpp"

namespace quorvel::coding::runtime {

using SnapshotReply = async::OneshotSender<Result<SnapshotAnswer, RuntimeError>>;

// Every waiter is answered once: all of them together, by the snapshot or by one error.
class SnapshotWaiters {
public:
    void add(SnapshotReply reply) { replies_.push_back(std::move(reply)); }
    bool empty() const { return replies_.empty(); }
    std::size_t size() const { return replies_.size(); }

    // Each waiter gets the same shared answer; the list is empty afterwards.
    void answer_all(const SnapshotAnswer& answer) {
        for (SnapshotReply& reply : take()) reply.send(answer);
    }
    void fail_all(const RuntimeError& error) {
        for (SnapshotReply& reply : take()) reply.send(error);
    }

private:
    std::vector<SnapshotReply> take() { return std::exchange(replies_, {}); }

    std::vector<SnapshotReply> replies_;
};

}  // namespace quorvel::coding::runtime
