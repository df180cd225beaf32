// Runtime: block_on, spawn, the blocking pool, worker threads and shutdown.
#include "base/async/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/oneshot.hpp"
#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "base/async/timer.hpp"

namespace quorvel::async {
namespace {

using namespace std::chrono_literals;

// Drives a Runtime from the main thread: block_on hands a task to the workers and waits for its
// value or exception, while spawned tasks report through oneshots or atomics. The two small tasks
// here sleep first, so that their result or exception comes after a real suspension. Blocking jobs
// run on a separate pool that grows and shrinks, and the last tests cover shutdown, which cancels
// waits, refuses new tasks and stops waiting after a grace period. Counters handed to tasks as raw
// pointers are locals of the test, which therefore waits for the tasks before it returns.
Task<int> add_later(int a, int b) {
    co_await sleep_for(1ms);
    co_return a + b;
}

// Throws after the sleep, so the exception has to travel through the task to the caller of
// block_on.
Task<int> fail_later() {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

TEST(Runtime, BlockOnReturnsValueOrRethrowsFromMainThread) {
    Runtime rt;
    EXPECT_FALSE(on_runtime_thread());
    EXPECT_EQ(rt.block_on(add_later(2, 3)), 5);
    EXPECT_THROW(rt.block_on(fail_later()), std::runtime_error);
    EXPECT_EQ(rt.block_on(add_later(1, 1)), 2) << "a failed block_on leaves the runtime usable";
}

TEST(Runtime, WorkersAreNamedAndHaveTheirStack) {
    Runtime rt(RuntimeOptions{.worker_threads = 3});
    EXPECT_EQ(rt.worker_count(), 3u);
    auto probe = []() -> Task<std::pair<std::string, std::size_t>> {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attr;
        // Reads the attributes the running thread really has. It fills attr with resources of its
        // own, hence the destroy below.
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t stack = 0;
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        co_return std::pair<std::string, std::size_t>(name, stack);
    };
    auto [name, stack] = rt.block_on(probe());
    EXPECT_EQ(name, "quorvel-worker");
    // 8 << 20 is 8388608 bytes, or 8 MiB.
    EXPECT_GE(stack, std::size_t{8} << 20);
    // With default options there must be at least two workers, whatever the machine.
    EXPECT_GE(Runtime().worker_count(), 2u);
}

TEST(Runtime, ThrowingTaskEndsOnlyItselfAndIsLogged) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Sends the log into the pipe, so the test can read back what the runtime wrote.
    ASSERT_TRUE(log::install(log::Filter(log::Level::error), fds[1]));
    Runtime rt;
    auto [tx, rx] = make_oneshot<int>();
    rt.spawn([]() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("task failure for the test");
    }(), "failing");
    // Replies at 5 ms, after the other task has thrown at about 1 ms, so the 7 shows that the
    // runtime went on working.
    rt.spawn([](OneshotSender<int> tx) -> Task<void> {
        co_await sleep_for(5ms);
        tx.send(7);
    }(std::move(tx)), "healthy");
    auto got = rt.block_on(rx.recv());
    // The order matters: the tasks stop first, then the logger, and only then is the pipe read. A
    // single read takes what is there, so the log has to be complete by then.
    rt.shutdown();
    log::shutdown();
    std::string logged(4096, '\0');
    // read returns -1 on failure. The clamp turns that into an empty string instead of a huge
    // size.
    logged.resize(std::max<ssize_t>(0, read(fds[0], logged.data(), logged.size())));
    close(fds[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);
    EXPECT_NE(logged.find("task ended by an uncaught exception"), std::string::npos) << logged;
    EXPECT_NE(logged.find("failing"), std::string::npos) << logged;
    EXPECT_NE(logged.find("task failure for the test"), std::string::npos) << logged;
}

TEST(Runtime, CancellationIsToldApartFromFailures) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool cancellation;
        std::string text;
    };
    // The two system_error rows have the same type and differ only in their code, so the type
    // alone does not make a cancellation. The last row holds an int, which has no what() to
    // describe it.
    const Case cases[] = {
        {"cancelled", std::make_exception_ptr(Cancelled()), true, "cancelled"},
        {"aborted", std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), true, ""},
        {"other system error", std::make_exception_ptr(boost::system::system_error(boost::asio::error::broken_pipe)),
         false, ""},
        {"failure", std::make_exception_ptr(std::runtime_error("disk gone")), false, "disk gone"},
        {"not a std::exception", std::make_exception_ptr(42), false, "unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_cancellation(c.error), c.cancellation);
        // An empty text leaves the wording unchecked, as for the Asio errors, whose message comes
        // from the library.
        if (!c.text.empty()) {
            EXPECT_EQ(describe_exception(c.error), c.text);
        }
    }
}

TEST(Runtime, SpawnFromInsideATaskUsesTheSameRuntime) {
    Runtime rt;
    auto [tx, rx] = make_oneshot<bool>();
    rt.block_on([](OneshotSender<bool> tx) -> Task<void> {
        // The free spawn takes no runtime and has to find the one this task runs on. The sender
        // moves on into the inner task, so the outer one may end first.
        spawn([](OneshotSender<bool> tx) -> Task<void> {
            tx.send(on_runtime_thread());
            // Makes the lambda a coroutine; with no co_ keyword it would be a plain function that
            // fails to return a Task.
            co_return;
        }(std::move(tx)));
        co_return;
    }(std::move(tx)));
    auto got = rt.block_on(rx.recv());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    // The main thread belongs to no runtime, so there is none to find.
    EXPECT_THROW(spawn([]() -> Task<void> { co_return; }()), std::logic_error);
}

TEST(Runtime, SpawnBlockingReturnsValuesAndExceptions) {
    Runtime rt;
    auto body = []() -> Task<void> {
        // This body runs on a worker, so the id is that of the worker and not of the thread that
        // called block_on. The check below shows that the job ran on another thread.
        auto main_thread = std::this_thread::get_id();
        auto [value, thread] = co_await spawn_blocking([] {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            return std::pair<std::string, std::thread::id>(name, std::this_thread::get_id());
        });
        EXPECT_EQ(value, "quorvel-block");
        EXPECT_NE(thread, main_thread);

        // Named first: g++ 12 destroys closure temporaries inside a co_await expression twice.
        auto read_owned = [p = std::make_unique<int>(41)] { return *p + 1; };
        // The closure holds a unique_ptr and can only be moved, so this also shows that jobs need
        // not be copyable.
        auto owned = co_await spawn_blocking(std::move(read_owned));
        EXPECT_EQ(owned, 42);

        bool ran = false;
        // Capturing by reference works because this frame stays suspended, with its locals alive,
        // until the job is done.
        co_await spawn_blocking([&] { ran = true; });
        EXPECT_TRUE(ran);

        bool caught = false;
        try {
            // The lambda only throws, so without the stated int its return type would be void. The
            // exception crosses from the pool thread and is thrown again at the co_await.
            co_await spawn_blocking([]() -> int { throw std::invalid_argument("bad input"); });
        } catch (const std::invalid_argument& e) {
            caught = std::string(e.what()) == "bad input";
        }
        EXPECT_TRUE(caught);
    };
    rt.block_on(body());
}

TEST(Runtime, BlockingPoolGrowsOnDemandUpToItsLimitAndShrinksWhenIdle) {
    Runtime rt(RuntimeOptions{.worker_threads = 2,
                              .max_blocking_threads = 3,
                              .blocking_keep_alive = std::chrono::milliseconds(10)});
    // No blocking thread exists before the first job asks for one.
    EXPECT_EQ(rt.blocking_thread_count(), 0u);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started = 0, finished = 0;
    // Six jobs meet a limit of three threads: three start and block on the gate, the others have
    // to queue.
    for (int i = 0; i < 6; ++i) {
        rt.spawn([](std::shared_future<void> gate, std::atomic<int>* started,
                    std::atomic<int>* finished) -> Task<void> {
            co_await spawn_blocking([&] {
                ++*started;
                gate.wait();
            });
            ++*finished;
        }(gate, &started, &finished));
    }
    while (started.load() < 3) std::this_thread::yield();
    EXPECT_EQ(rt.blocking_thread_count(), 3u);
    EXPECT_EQ(started.load(), 3) << "the limit holds the other jobs in the queue";
    // Opens the gate for all copies of the shared future, so the jobs still queued pass it without
    // waiting.
    release.set_value();
    while (finished.load() < 6) std::this_thread::yield();
    while (rt.blocking_thread_count() > 0) std::this_thread::yield();
    EXPECT_EQ(rt.block_on(spawn_blocking([] { return 5; })), 5) << "a new thread starts after idling";
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
    Runtime rt;
    auto nested = [&rt]() -> Task<bool> {
        // The nested call is made on a blocking pool thread, which counts as a runtime thread too.
        co_return co_await spawn_blocking([&rt] {
            try {
                rt.block_on(add_later(1, 2));
                return false;
            } catch (const std::logic_error&) {
                return true;
            }
        });
    };
    EXPECT_TRUE(rt.block_on(nested()));
}

TEST(Runtime, ShutdownCancelsPendingWaitsAndRefusesNewTasks) {
    Runtime rt;
    std::atomic<int> cancelled = 0;
    std::atomic<int> started = 0;
    for (int i = 0; i < 8; ++i) {
        rt.spawn([](std::atomic<int>* started, std::atomic<int>* cancelled) -> Task<void> {
            ++*started;
            // Nobody cancels this fresh token, so the cancellation can only come from the
            // shutdown. This overload returns a Result, so it arrives as a value and the task can
            // count it.
            auto slept = co_await sleep_for(24h, CancelToken());
            if (!slept && slept.error().kind() == ErrorKind::cancelled) ++*cancelled;
        }(&started, &cancelled));
    }
    // A task that ignores its Result-less cancellation still ends quietly.
    rt.spawn([]() -> Task<void> { co_await sleep_for(24h); }());
    while (started.load() < 8) std::this_thread::yield();
    rt.shutdown();
    // Checked directly after shutdown, which must therefore have waited for the tasks to resume
    // and finish.
    EXPECT_EQ(cancelled.load(), 8);
    std::atomic<bool> ran = false;
    rt.spawn([](std::atomic<bool>* ran) -> Task<void> {
        *ran = true;
        co_return;
    }(&ran));
    EXPECT_FALSE(ran.load());
    // A second shutdown has to be accepted, with the destructor still to come.
    rt.shutdown();
}

// A task parked on a raw Asio timer does not hear the shutdown token; after the grace period the
// runtime stops anyway, and destroying it frees the task's frame without resuming it.
TEST(Runtime, ShutdownEndsAfterTheGracePeriodWhenATaskIgnoresCancellation) {
    // Its use count shows whether the task's frame is alive, as the frame holds a copy of the
    // pointer.
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    {
        Runtime rt(RuntimeOptions{.shutdown_grace = std::chrono::milliseconds(20)});
        std::atomic<bool> parked = false;
        rt.spawn([](std::shared_ptr<std::atomic<bool>> resumed, std::atomic<bool>* parked) -> Task<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 24h);
            *parked = true;
            co_await timer.async_wait(boost::asio::use_awaitable);
            *resumed = true;
        }(resumed, &parked));
        while (!parked.load()) std::this_thread::yield();
        // Returns after the 20 ms of grace, although the timer has about 24 hours left.
        rt.shutdown();
        // One owner is this test and the other is the parameter in the parked frame.
        EXPECT_EQ(resumed.use_count(), 2) << "the parked frame is still alive";
    }
    EXPECT_FALSE(resumed->load());
    EXPECT_EQ(resumed.use_count(), 1) << "destroying the runtime freed the frame";
}

}  // namespace
}  // namespace quorvel::async
