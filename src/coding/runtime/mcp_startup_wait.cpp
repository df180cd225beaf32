// The MCP start-up wait task and the runtime's hand-over to it.
#include "coding/runtime/mcp_startup_wait.hpp"

#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace mcp_startup_wait_detail {

// The instant `duration` from now, or none when that instant is past what the clock can hold.
std::optional<async::Clock::time_point> startup_deadline(std::chrono::nanoseconds duration) {
    const async::Clock::time_point now = async::Clock::now();
    if (duration.count() < 0) return now;
    const auto room = async::Clock::time_point::max() - now;
    if (duration >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return std::nullopt;
    return now + std::chrono::duration_cast<async::Clock::duration>(duration);
}

}  // namespace mcp_startup_wait_detail

async::Task<void> wait_for_mcp_startup(std::chrono::nanoseconds duration,
                                       std::optional<async::WatchReceiver<bool>> started, Reply<void> reply) {
    if (started && !started->get()) {
        const auto deadline = mcp_startup_wait_detail::startup_deadline(duration);
        for (;;) {
            Result<bool> changed = false;
            if (deadline) {
                const auto remaining = *deadline - async::Clock::now();
                if (remaining <= async::Clock::duration::zero()) break;
                changed = co_await async::with_timeout(remaining, started->changed());
            } else {
                changed = co_await started->changed();
            }
            // The timer ran out, or the registry's side of the watch is gone: either ends the wait.
            if (!changed || *changed) break;
        }
    }
    (void)reply.send(RuntimeAnswer<void>());
}

void await_mcp_startup(RuntimeState& state, command::AwaitMcpStartup request) {
    if (request.generation != state.generation || state.active_turn || state.quiesced) {
        (void)request.reply.send(RuntimeError::busy());
        return;
    }
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        return;
    }
    std::optional<async::WatchReceiver<bool>> started;
    if (state.parts->mcp_status) started = state.parts->mcp_status->subscribe();
    async::spawn(wait_for_mcp_startup(request.duration, std::move(started), std::move(request.reply)),
                 "mcp-startup-wait");
}

}  // namespace quorvel::coding::runtime
