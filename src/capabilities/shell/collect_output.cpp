// Gathering a command's output and exit under an optional time limit, with the bounded drain of
// the pipes after the exit.
#include "capabilities/shell/shell_process.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorvel::capabilities::shell {

void CappedBuffer::append(std::string bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    chunks_.push_back(std::move(bytes));
    while (chunks_.size() > 1 && size_ - chunks_.front().size() >= cap_) {
        size_ -= chunks_.front().size();
        chunks_.pop_front();
        dropped_ = true;
    }
}

std::string CappedBuffer::take() {
    std::string all;
    all.reserve(size_);
    for (auto& chunk : chunks_) all += chunk;
    chunks_.clear();
    size_ = 0;
    if (all.size() > cap_) {
        std::size_t cut = all.size() - cap_;
        // Never leave half a character at the start.
        for (int i = 0; i < 3 && cut < all.size() && (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80; ++i) ++cut;
        all.erase(0, cut);
        dropped_ = true;
    }
    return all;
}

namespace detail {

// One collection: a task watching for the exit beside a task reading the output. Neither takes
// anything it then drops: `wait` keeps its answer, and a read that gives up takes no chunk.
struct Collection {
    Collection(ShellProcess& process, std::optional<async::Clock::duration> limit, std::size_t cap)
        : process(process), out(cap), err(cap) {
        if (limit) deadline = async::Clock::now() + *limit;
    }

    ShellProcess& process;
    std::optional<async::Clock::time_point> deadline;
    CappedBuffer out;
    CappedBuffer err;
    async::CancelToken exited;        // fired once `exit` is set
    async::CancelToken stop_waiting;  // the reader is done without the exit
    std::optional<Result<ProcessExit>> exit;
    async::Clock::time_point exited_at;
    bool gave_up = false;
    std::optional<Error> failure;  // cancelled while reading

    async::Task<void> watch_exit() {
        auto waited = co_await process.wait(stop_waiting);
        if (!waited && stop_waiting.is_cancelled()) co_return;
        exited_at = async::Clock::now();
        exit.emplace(std::move(waited));
        exited.cancel();
    }

    void keep(OutputChunk chunk) {
        (chunk.stream == OutputStream::Stdout ? out : err).append(std::move(chunk.bytes));
    }

    async::Task<void> read() {
        co_await read_phases();
        if (!exited.is_cancelled()) stop_waiting.cancel();
    }

    async::Task<void> read_phases() {
        // Output and exit, whichever comes first.
        bool closed = false;
        while (!closed) {
            auto got = co_await process.next_output(exited, deadline);
            if (got) {
                if (!*got) closed = true;
                else keep(std::move(**got));
                continue;
            }
            if (exited.is_cancelled()) break;
            if (got.error().kind() == ErrorKind::timed_out) {
                gave_up = true;
            } else {
                failure = std::move(got).error();
            }
            co_return;
        }
        if (closed && !exited.is_cancelled()) {
            // Both pipes closed: only the exit or the deadline is left to wait for.
            Result<void> waited = ok();
            if (deadline) {
                waited = co_await async::sleep_for(*deadline - async::Clock::now(), exited);
            } else {
                waited = co_await async::until_cancelled(exited);
            }
            if (!exited.is_cancelled()) {
                if (waited) gave_up = true;
                else failure = std::move(waited).error();
                co_return;
            }
        }
        if (!*exit) co_return;
        // Exited: what is still in the pipes, while it keeps coming.
        const auto drain_end = exited_at + kDrainLimit;
        for (;;) {
            const auto step_end = std::min(async::Clock::now() + kDrainSilence, drain_end);
            auto got = co_await process.next_output({}, step_end);
            if (!got) {
                if (got.error().kind() != ErrorKind::timed_out) failure = std::move(got).error();
                co_return;
            }
            if (!*got) co_return;
            keep(std::move(**got));
        }
    }
};

}  // namespace detail

async::Task<Result<std::optional<CollectedOutput>>> collect_output_limited(
    ShellProcess& process, std::optional<async::Clock::duration> limit, std::size_t stream_cap) {
    using namespace boost::asio::experimental::awaitable_operators;
    detail::Collection collection(process, limit, stream_cap);
    co_await (collection.watch_exit() && collection.read());
    if (collection.failure) co_return std::move(*collection.failure);
    if (collection.gave_up) co_return std::optional<CollectedOutput>();
    if (!*collection.exit) co_return std::move(*collection.exit).error();
    CollectedOutput collected;
    collected.out = collection.out.take();
    collected.err = collection.err.take();
    collected.out_dropped = collection.out.dropped();
    collected.err_dropped = collection.err.dropped();
    collected.exit = **collection.exit;
    co_return std::optional<CollectedOutput>(std::move(collected));
}

async::Task<Result<CollectedOutput>> collect_output(ShellProcess& process, std::size_t stream_cap) {
    auto collected = co_await collect_output_limited(process, std::nullopt, stream_cap);
    if (!collected) co_return std::move(collected).error();
    co_return std::move(**collected);
}

}  // namespace quorvel::capabilities::shell
