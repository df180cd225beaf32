// Watching background jobs for their end.
#include "coding/runtime/job_watch.hpp"

#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace quorvel::coding::runtime {

namespace job_watch_detail {

namespace bg = capabilities::shell::background;

// Parameters are taken by value because the coroutine is spawned and outlives the call that made
// it; references could dangle across the co_await.
async::Task<void> await_job_end(std::string job_id, async::Task<bg::JobFinish> finish, async::CancelToken stop,
                                async::Sender<WatchedJobEnd> to, std::uint64_t set) {
    auto finished = co_await async::with_cancel(std::move(stop), std::move(finish));
    // No result means the watcher was cancelled, and nothing is sent.
    if (!finished) co_return;
    std::optional<std::int32_t> code;
    // The exit code is passed on only for a job that exited or was killed; otherwise it stays
    // empty rather than showing a number.
    if (finished->exited || finished->killed) code = finished->exit_code;
    (void)to.try_send(WatchedJobEnd{std::move(job_id), code, finished->killed, set});
}

}  // namespace job_watch_detail

JobWatch::JobWatch() : JobWatch(async::make_unbounded_channel<WatchedJobEnd>()) {}

JobWatch::JobWatch(std::pair<async::Sender<WatchedJobEnd>, async::Receiver<WatchedJobEnd>> channel)
    : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

// The old token is cancelled before it is replaced, as the running watchers hold that one. Raising
// set_ covers ends already queued: one stamped 3 no longer matches once the set is 4, even if the
// generation is unchanged.
void JobWatch::reset(std::uint64_t generation) {
    watchers_.cancel();
    watchers_ = async::CancelToken();
    awaited_.clear();
    generation_ = generation;
    ++set_;
}

void JobWatch::watch(std::string job_id, async::Task<capabilities::shell::background::JobFinish> finish) {
    // A job already awaited is left alone, and the new finish task is dropped unspawned.
    if (!awaited_.insert(job_id).second) return;
    async::spawn(job_watch_detail::await_job_end(std::move(job_id), std::move(finish), watchers_, sender_, set_),
                 "watched-job");
}

// The set is compared first, so a stale end cannot remove a job of the same name awaited by the
// current set.
bool JobWatch::settle(const WatchedJobEnd& end) { return end.set == set_ && awaited_.erase(end.job_id) > 0; }

}  // namespace quorvel::coding::runtime
