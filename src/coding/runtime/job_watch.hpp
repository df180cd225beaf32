// The background jobs whose end the runtime reports: one watcher per awaited job, their ends
// arriving on one channel, the whole set bound to a runtime generation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "capabilities/shell/job_state.hpp"

namespace quorvel::coding::runtime {

// How an awaited job ended; `set` tells which set of watched jobs awaited it.
struct WatchedJobEnd {
    std::string job_id;
    std::optional<std::int32_t> exit_code;
    bool killed = false;
    std::uint64_t set = 0;
};

class JobWatch {
public:
    JobWatch();

    std::uint64_t generation() const { return generation_; }
    bool empty() const { return awaited_.empty(); }
    bool awaits(const std::string& job_id) const { return awaited_.contains(job_id); }
    const std::set<std::string>& awaited() const { return awaited_; }

    // A fresh empty set bound to `generation`; the watchers of the old one stop, and ends they
    // already delivered are stale.
    void reset(std::uint64_t generation);
    // Awaits `finish` on the async runtime; the job's end then arrives on `ends()`.
    void watch(std::string job_id, async::Task<capabilities::shell::background::JobFinish> finish);
    async::Receiver<WatchedJobEnd>& ends() { return receiver_; }
    // Takes the job out of the set; false for the end of a job this set does not await.
    bool settle(const WatchedJobEnd& end);

private:
    explicit JobWatch(std::pair<async::Sender<WatchedJobEnd>, async::Receiver<WatchedJobEnd>> channel);

    std::set<std::string> awaited_;
    std::uint64_t generation_ = 0;
    std::uint64_t set_ = 0;
    async::CancelToken watchers_;
    async::Sender<WatchedJobEnd> sender_;
    async::Receiver<WatchedJobEnd> receiver_;
};

}  // namespace quorvel::coding::runtime
