// Runtime: pthread workers with fixed stacks over one io_context; tasks on per-task strands.
#include "base/async/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/blocking_pool.hpp"
#include "base/async/detail/current.hpp"
#include "base/log.hpp"

namespace quorvel::async {

namespace asio = boost::asio;

namespace {

// Runs coroutine tasks on worker threads that share one io_context, and hands blocking jobs to a
// separate pool. Runtime forwards to RuntimeCore, which owns the threads, the live-task count and
// the shutdown token. Workers and pool threads record their core in a thread-local pointer,
// through which the free functions find their runtime. Shutdown goes one way: refuse new tasks,
// cancel the token, wait out the grace period, stop and join the workers, then close the pool.
constexpr std::string_view kLogTarget = "quorvel::async";

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

namespace detail {

class RuntimeCore {
public:
    explicit RuntimeCore(const RuntimeOptions& options)
        : options_(options),
          work_(asio::make_work_guard(io_)),
          pool_(options.max_blocking_threads, options.blocking_keep_alive,
                [this] { enter_thread("quorvel-block"); }) {}

    // Starts at least two workers: a setting of 1 becomes 2, and 0 takes hardware_concurrency(),
    // which may itself report 0 and then also ends up as 2.
    void start_workers() {
        std::size_t count = options_.worker_threads;
        if (count == 0) count = std::thread::hardware_concurrency();
        if (count < 2) count = 2;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, options_.worker_stack_bytes);
        for (std::size_t i = 0; i < count; ++i) {
            pthread_t thread;
            int rc = pthread_create(&thread, &attr, &RuntimeCore::worker_main, this);
            if (rc != 0) {
                pthread_attr_destroy(&attr);
                // The throw below makes the Runtime constructor fail, so its destructor won't run
                // and the threads already started must be joined here. If the third creation
                // fails, workers_ holds the first two.
                stop_and_join_workers();
                throw std::system_error(rc, std::generic_category(), "starting a runtime worker thread");
            }
            workers_.push_back(thread);
        }
        pthread_attr_destroy(&attr);
    }

    void spawn(Task<void> task, std::string name) {
        {
            std::lock_guard lock(mutex_);
            if (!accepting_) return;
            // Counted under the lock that checks accepting_, and before the task can start, so
            // shutdown cannot see zero while an admitted task is on its way.
            ++live_tasks_;
        }
        asio::co_spawn(asio::make_strand(io_), std::move(task),
                       [this, name = std::move(name)](std::exception_ptr error) {
                           // A null error means a normal end. Logged or not, the task must still
                           // reach task_ended, or shutdown would wait its full grace period.
                           if (error && !is_cancellation(error)) {
                               QV_ERROR(kLogTarget, "task ended by an uncaught exception",
                                        {"task", name}, {"error", describe_exception(error)});
                           }
                           task_ended();
                       });
    }

    void run_to_completion(Task<void> task) {
        // A worker blocked here could not run handlers, perhaps the very ones the task needs. Pool
        // threads are refused too, since they also set `current`.
        if (current_runtime() == this) {
            throw std::logic_error("block_on called from a thread of the same runtime");
        }
        std::promise<void> done;
        auto finished = done.get_future();
        asio::co_spawn(asio::make_strand(io_), std::move(task), [&done](std::exception_ptr error) {
            if (error) {
                done.set_exception(error);
            } else {
                done.set_value();
            }
        });
        finished.get();
    }

    void submit_blocking(std::packaged_task<void()> job) {
        if (!pool_.submit(std::move(job))) throw Cancelled();
    }

    void shutdown() {
        if (current_runtime() == this) {
            throw std::logic_error("runtime shut down from one of its own threads");
        }
        {
            std::lock_guard lock(mutex_);
            if (!accepting_) return;
            accepting_ = false;
        }
        shutdown_token_.cancel();
        {
            std::unique_lock lock(mutex_);
            // With accepting_ false the count can only fall. The wait's result is ignored: if
            // tasks remain after the grace period, the workers are stopped anyway.
            tasks_done_.wait_for(lock, options_.shutdown_grace, [this] { return live_tasks_ == 0; });
        }
        stop_and_join_workers();
        pool_.shutdown();
    }

    const CancelToken& shutdown_token() const { return shutdown_token_; }
    std::size_t worker_count() const { return workers_.size(); }
    std::size_t blocking_thread_count() const { return pool_.thread_count(); }

    // Null on a thread that did not pass through enter_thread, which is how callers detect that
    // they are outside a runtime.
    static thread_local RuntimeCore* current;

private:
    static void* worker_main(void* arg) {
        auto* core = static_cast<RuntimeCore*>(arg);
        core->enter_thread("quorvel-worker");
        // A handler's exception leaves run() without stopping the io_context, so calling run()
        // again keeps this thread serving. The loop ends when run() returns normally.
        for (;;) {
            try {
                core->io_.run();
                return nullptr;
            } catch (...) {
                QV_ERROR(kLogTarget, "runtime worker caught an exception from a handler",
                         {"error", describe_exception(std::current_exception())});
            }
        }
    }

    void enter_thread(const char* name) {
        name_this_thread(name);
        current = this;
    }

    void task_ended() {
        std::lock_guard lock(mutex_);
        if (--live_tasks_ == 0) tasks_done_.notify_all();
    }

    // work_ keeps run() from returning while idle. Dropping it alone would let workers finish
    // outstanding work first; stop() makes run() return without executing handlers still queued.
    void stop_and_join_workers() {
        work_.reset();
        io_.stop();
        for (pthread_t thread : workers_) pthread_join(thread, nullptr);
        workers_.clear();
    }

    RuntimeOptions options_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool pool_;
    std::vector<pthread_t> workers_;
    CancelToken shutdown_token_;
    std::mutex mutex_;
    std::condition_variable tasks_done_;
    std::size_t live_tasks_ = 0;
    bool accepting_ = true;
};

thread_local RuntimeCore* RuntimeCore::current = nullptr;

RuntimeCore* current_runtime() { return RuntimeCore::current; }

const CancelToken* current_shutdown_token() {
    RuntimeCore* core = RuntimeCore::current;
    return core ? &core->shutdown_token() : nullptr;
}

// Suspends the awaiting task while `job` runs on a pool thread. `job` must not throw:
// packaged_task would keep the exception and the post that resumes the task would be skipped.
// spawn_blocking meets this by catching everything inside its lambda.
Task<void> run_blocking(std::function<void()> job) {
    RuntimeCore* core = current_runtime();
    if (!core) throw std::logic_error("spawn_blocking called outside a runtime");
    auto initiate = [core, &job](auto handler) {
        core->submit_blocking(std::packaged_task<void()>(
            [job = std::move(job), handler = std::move(handler)]() mutable {
                job();
                // Posting to the handler's own executor resumes the task on its strand instead of
                // on this pool thread.
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
            }));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<detail::RuntimeCore>(options)) {
    core_->start_workers();
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task, std::string name) { core_->spawn(std::move(task), std::move(name)); }

void Runtime::run_to_completion(Task<void> task) { core_->run_to_completion(std::move(task)); }

void Runtime::shutdown() { core_->shutdown(); }

CancelToken Runtime::shutdown_token() const { return core_->shutdown_token(); }

std::size_t Runtime::worker_count() const { return core_->worker_count(); }

std::size_t Runtime::blocking_thread_count() const { return core_->blocking_thread_count(); }

void spawn(Task<void> task, std::string name) {
    detail::RuntimeCore* core = detail::current_runtime();
    if (!core) throw std::logic_error("async::spawn called outside a runtime");
    core->spawn(std::move(task), std::move(name));
}

bool on_runtime_thread() { return detail::current_runtime() != nullptr; }

// `error` must not be null, because rethrow_exception needs an exception; RuntimeCore::spawn tests
// for that before calling.
bool is_cancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace quorvel::async
