/*
 * Runs a blocking read in a spawned task and hands its result back over a one-shot channel. The
 * waiter holds only the receiver, so ending the wait does not end the read.
 */
#include "coding/session_reference/detached_read.hpp"

#include <optional>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"

namespace quorvel::coding::session_reference {

namespace {

// A read that throws sends nothing, and the waiter sees the sender gone.
async::Task<void> run_and_send(DetachedRead read, async::OneshotSender<Result<std::string>> sender) {
    std::optional<Result<std::string>> answer;
    try {
        answer.emplace(co_await async::spawn_blocking(read));
    } catch (const std::exception&) {
    }
    // A read that returns an error still counts as an answer and is sent as the inner result.
    if (answer) sender.send(std::move(*answer));
}

}  // namespace

async::Task<Result<Result<std::string>>> await_detached(DetachedRead read, std::chrono::milliseconds limit,
                                                        async::CancelToken cancel) {
    auto [sender, receiver] = async::make_oneshot<Result<std::string>>();
    async::spawn(run_and_send(std::move(read), std::move(sender)), "session reference read");
    co_return co_await receiver.recv_for(limit, std::move(cancel));
}

}  // namespace quorvel::coding::session_reference
