// A shell command's process tree with its output channel: reader tasks, an exit wait on the
// leader's pidfd (no thread per child), kill, and release.
#include "capabilities/shell/shell_child.hpp"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/cancel_asio.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/env.hpp"
#include "capabilities/shell/shell_environment.hpp"
#include "platform/pipe_write.hpp"

namespace quorvel::capabilities::shell {

namespace asio = boost::asio;

namespace detail {

inline constexpr std::size_t kPipeReadBytes = 65536;

// Forwards one pipe into the channel until end of file. Once nobody receives, it keeps reading
// (and dropping) so that the command never blocks on a full pipe.
async::Task<void> read_pipe_task(UniqueFd pipe, OutputStream stream, async::Sender<OutputChunk> sender,
                                 async::CancelToken abort) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor reader(executor, pipe.release());
    std::optional<async::Sender<OutputChunk>> to = std::move(sender);
    std::string buffer(kPipeReadBytes, '\0');
    for (;;) {
        async::CancelBinding cancel(executor, (co_await asio::this_coro::cancellation_state).slot(), &abort);
        auto [ec, n] = co_await reader.async_read_some(
            asio::buffer(buffer), asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
        if (ec || n == 0) break;
        if (to && to->try_send(OutputChunk{stream, buffer.substr(0, n)}) == async::TrySend::closed) to.reset();
    }
}

// Writes the command's input into its standard input pipe and closes it. A command that exits or
// closes its input early ends the writing; nothing here waits on a reader that never reads, as
// the pipe is non-blocking and the writer gives up when `abort` fires.
async::Task<void> write_input_task(UniqueFd pipe, std::string input, async::CancelToken abort) {
    auto executor = co_await asio::this_coro::executor;
    const int flags = ::fcntl(pipe.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) < 0) co_return;
    asio::posix::stream_descriptor writer(executor, pipe.release());
    std::string_view rest = input;
    while (!rest.empty()) {
        const platform::PipeWrite wrote = platform::write_without_sigpipe(writer.native_handle(), rest);
        if (wrote.error == 0) {
            rest.remove_prefix(wrote.written);
            continue;
        }
        if (wrote.error != EAGAIN && wrote.error != EWOULDBLOCK) break;
        async::CancelBinding cancel(executor, (co_await asio::this_coro::cancellation_state).slot(), &abort);
        auto [ec] = co_await writer.async_wait(
            asio::posix::stream_descriptor::wait_write,
            asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
        if (ec) break;
    }
}

// Ends once `fd` polls readable; a copy of the descriptor is watched, so the caller keeps its own.
async::Task<Result<void>> wait_readable(int fd, const async::CancelToken& stop) {
    auto executor = co_await asio::this_coro::executor;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return errno_error(errno, "waiting for the process");
    asio::posix::stream_descriptor watched(executor, copy);
    async::CancelBinding cancel(executor, (co_await asio::this_coro::cancellation_state).slot(), &stop);
    auto [ec] = co_await watched.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec == asio::error::operation_aborted) co_return async::cancelled_error();
    if (ec) co_return Error("waiting for the process: " + ec.message());
    co_return ok();
}

class ShellChild final : public ShellProcess, public std::enable_shared_from_this<ShellChild> {
public:
    ShellChild(platform::ProcessTree tree, async::Receiver<OutputChunk> output, async::CancelToken readers)
        : tree_(std::move(tree)), output_(std::move(output)), readers_(std::move(readers)) {}

    // Release: readers of a command that was never waited for are aborted, and the tree's own
    // release kills every process still in it.
    ~ShellChild() override {
        if (!finished_.load()) readers_.cancel();
    }

private:
    async::Task<Result<std::optional<OutputChunk>>> do_next_output(
        async::CancelToken stop, std::optional<async::Clock::time_point> deadline) override {
        if (deadline) co_return co_await output_.recv_until(*deadline, std::move(stop));
        co_return co_await output_.recv(std::move(stop));
    }

    async::Task<Result<ProcessExit>> do_wait(async::CancelToken stop) override {
        auto permit = co_await wait_lock_.acquire(1, &stop);
        if (!permit) co_return std::move(permit).error();
        if (exit_) co_return *exit_;
        auto self = shared_from_this();
        auto poll = [self] {
            std::lock_guard lock(self->tree_mutex_);
            return self->tree_.try_wait();
        };
        for (;;) {
            auto polled = co_await async::spawn_blocking(poll);
            if (!polled) co_return std::move(polled).error();
            if (*polled) {
                exit_ = **polled;
                finished_.store(true);
                co_return *exit_;
            }
            if (tree_.exit_fd() >= 0) {
                auto ready = co_await wait_readable(tree_.exit_fd(), stop);
                if (!ready) co_return std::move(ready).error();
            } else {
                // Kernels without pidfds: poll.
                auto slept = co_await async::sleep_for(std::chrono::milliseconds(10), stop);
                if (!slept) co_return std::move(slept).error();
            }
        }
    }

    async::Task<void> do_kill() override {
        auto self = shared_from_this();
        auto end_tree = [self] {
            std::lock_guard lock(self->tree_mutex_);
            self->tree_.kill();
        };
        co_await async::spawn_blocking(end_tree);
    }

    std::mutex tree_mutex_;  // never held across a suspension
    platform::ProcessTree tree_;
    async::Receiver<OutputChunk> output_;
    async::CancelToken readers_;
    async::Semaphore wait_lock_{1};
    std::optional<ProcessExit> exit_;  // under wait_lock_
    std::atomic<bool> finished_ = false;
};

}  // namespace detail

namespace bash {

async::Task<Result<std::shared_ptr<ShellProcess>>> spawn_shell_process(std::string program,
                                                                       std::vector<std::string> args,
                                                                       SpawnOptions options) {
    platform::SpawnSpec spec{std::move(program), std::move(args), shell_child_environment(process_env(), options.env),
                             std::move(options.cwd)};
    spec.pipe_stdin = options.input.has_value();
    auto start = [&spec] { return platform::ProcessTree::spawn(spec); };
    auto started = co_await async::spawn_blocking(start);
    if (!started) co_return Error("failed to spawn shell: " + started.error().root_message());
    platform::ProcessTree tree = std::move(started).value();
    auto [sender, receiver] = async::make_unbounded_channel<OutputChunk>();
    async::CancelToken readers;
    async::spawn(shell::detail::read_pipe_task(tree.take_stdout(), OutputStream::Stdout, sender, readers), "shell-stdout");
    async::spawn(shell::detail::read_pipe_task(tree.take_stderr(), OutputStream::Stderr, std::move(sender), readers),
                 "shell-stderr");
    if (options.input)
        async::spawn(shell::detail::write_input_task(tree.take_stdin(), std::move(*options.input), readers), "shell-stdin");
    co_return std::shared_ptr<ShellProcess>(
        std::make_shared<shell::detail::ShellChild>(std::move(tree), std::move(receiver), std::move(readers)));
}

}  // namespace bash

}  // namespace quorvel::capabilities::shell
