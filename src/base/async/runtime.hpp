// Runtime: the worker threads running every task, the blocking pool, spawn and block_on.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"

namespace quorvel::async {

namespace detail {
class RuntimeCore;
}

struct RuntimeOptions {
    // Worker threads; 0 means the hardware concurrency, and never fewer than 2.
    std::size_t worker_threads = 0;
    std::size_t worker_stack_bytes = std::size_t{8} << 20;
    // Upper bound of the blocking pool; its threads start on demand and end after
    // `blocking_keep_alive` without work.
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10000};
    // How long shutdown waits for spawned tasks to end after cancelling them.
    std::chrono::milliseconds shutdown_grace{2000};
};

// One multi-threaded io_context run by named worker threads ("quorvel-worker"), plus a blocking
// pool ("quorvel-block"). Every task runs on its own strand, so a task's code never runs on two
// threads at once and may use `CancelBinding`; start tasks with `spawn` or `block_on`, never with
// a bare co_spawn on the io_context. Build it on the main thread; destroying it shuts it down.
//
//   Runtime rt;                                   // on the main thread
//   int code = rt.block_on(async_main(args));     // tasks inside call async::spawn(...)
class Runtime {
public:
    // Throws std::system_error when a worker thread cannot be started.
    explicit Runtime(RuntimeOptions options = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // Starts a detached task. An exception leaving it ends only that task and is logged with
    // `name`; cancellation (`Cancelled`, operation_aborted) ends it quietly. Ignored after shutdown.
    void spawn(Task<void> task, std::string name = "task");

    // Runs `task` to completion and returns its value or rethrows its exception. Only from a
    // thread that is not one of this runtime's (the main thread does this).
    template <typename T>
    T block_on(Task<T> task);

    // Stops accepting tasks, cancels `shutdown_token()` (which ends every pending timer, channel
    // and cell wait with `cancelled`), waits up to the grace period for tasks to end, then stops
    // and joins the workers and the blocking pool. Idempotent; not from a runtime thread.
    void shutdown();

    // Cancelled when shutdown begins; a parent for long-running tasks' tokens.
    CancelToken shutdown_token() const;

    std::size_t worker_count() const;
    // Blocking threads alive now.
    std::size_t blocking_thread_count() const;

private:
    void run_to_completion(Task<void> task);
    std::shared_ptr<detail::RuntimeCore> core_;
};

// Starts a detached task on the runtime of the calling thread (a worker or blocking thread).
// Throws std::logic_error on any other thread.
void spawn(Task<void> task, std::string name = "task");

// True on a worker or blocking thread of some runtime.
bool on_runtime_thread();

// True when `error` is how an operation ends on cancellation (`Cancelled`, operation_aborted):
// a task lets it through so that it ends quietly.
bool is_cancellation(std::exception_ptr error);
// The exception's `what()`, or "unknown exception".
std::string describe_exception(std::exception_ptr error);

namespace detail {

// Runs `job` on the blocking pool of the calling thread's runtime and resumes when it is done.
// Not cancellable: a blocking job always runs to its end.
Task<void> run_blocking(std::function<void()> job);

template <typename T>
Task<void> store_result(Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `fn` on the blocking pool and returns its value; an exception thrown by `fn` is rethrown
// in the awaiting task. Use it for blocking file, process and library calls.
// g++ 12 destroys a closure or aggregate temporary that appears inside a co_await expression
// twice; a lambda with captures that own something must be named before it is passed here.
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        co_await detail::run_blocking([&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> out;
        co_await detail::run_blocking([&] {
            try {
                out.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
        co_return std::move(*out);
    }
}

template <typename T>
T Runtime::block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        run_to_completion(std::move(task));
    } else {
        std::optional<T> out;
        run_to_completion(detail::store_result(std::move(task), &out));
        return std::move(*out);
    }
}

}  // namespace quorvel::async
