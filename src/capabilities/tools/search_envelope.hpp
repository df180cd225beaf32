// The envelope glob and grep run their world call in: a progress line every second, a deadline
// of the walk's time budget, and the call's cancellation. Whichever ends first decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/timer.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

enum class SearchEnd { Finished, TimedOut, Cancelled };

template <typename T>
struct Enveloped {
    SearchEnd end = SearchEnd::Finished;
    std::optional<T> value;  // set when finished
};

std::string search_progress_line(std::uint64_t elapsed_secs, const std::string& display_base);

// `start` begins the world call with a token that the envelope cancels when the deadline passes
// or the call is cancelled, so that an abandoned walk stops at its next entry.
template <typename T>
async::Task<Enveloped<T>> run_search_envelope(std::function<async::Task<T>(async::CancelToken)> start,
                                              std::uint64_t timeout_secs, std::string display_base,
                                              kernel::ToolContext context) {
    using namespace boost::asio::experimental::awaitable_operators;
    const async::CancelToken walk_token = context.cancel.child();
    const auto started = async::Clock::now();
    auto deadline = [&]() -> async::Task<void> {
        auto slept = co_await async::sleep_for(std::chrono::seconds(timeout_secs), async::CancelToken());
        if (slept) walk_token.cancel();
    };
    auto cancelled = [&]() -> async::Task<void> {
        auto waited = co_await async::until_cancelled(context.cancel);
        (void)waited;
    };
    auto ticker = [&]() -> async::Task<void> {
        for (;;) {
            const auto elapsed = async::Clock::now() - started;
            const auto next = std::chrono::duration_cast<std::chrono::seconds>(elapsed) + std::chrono::seconds(1);
            auto slept = co_await async::sleep_for(next - elapsed, async::CancelToken());
            if (!slept) co_return;
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(async::Clock::now() - started).count();
            if (context.parts) context.parts->progress(search_progress_line(static_cast<std::uint64_t>(secs), display_base));
        }
    };
    auto search = start(walk_token);
    auto raced = co_await (std::move(search) || deadline() || cancelled() || ticker());
    Enveloped<T> out;
    if (context.cancel.is_cancelled()) {
        out.end = SearchEnd::Cancelled;
    } else if (raced.index() == 0) {
        out.value.emplace(std::move(std::get<0>(raced)));
    } else {
        walk_token.cancel();
        out.end = raced.index() == 2 ? SearchEnd::Cancelled : SearchEnd::TimedOut;
    }
    co_return out;
}

}  // namespace quorvel::capabilities::tools
