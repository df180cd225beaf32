// The per-task current context: installed by scope, kept across suspension and worker threads.
#include "plexus/scope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "plexus/app.hpp"
#include "plexus/realm.hpp"
#include "plexus/test_run.hpp"

namespace quorvel::plexus {
namespace {

namespace asio = boost::asio;

// Checks that the current context belongs to the running coroutine and not to the thread it
// happens to run on. Contexts are told apart by realm id, with nullopt standing for no scope at
// all, so each test gives its contexts separate child realms. Single coroutines are driven by
// run_async; the tests with two tasks spawn them on a thread pool or on one io_context.
std::optional<RealmId> current_realm() {
    auto ctx = context::current();
    if (!ctx) return std::nullopt;
    return ctx->realm();
}

TEST(ScopeTest, NoneOutsideAnyScope) {
    App app = context::new_root_context({}, {});
    // A child realm differs from the root's, so the check below shows that the fallback itself
    // came back.
    Context fallback = realm::create_child(app.root_context());
    EXPECT_FALSE(context::current());
    EXPECT_EQ(context::current_or(fallback).realm(), fallback.realm());
}

TEST(ScopeTest, InnermostScopeWinsAndEndsWithIt) {
    App app = context::new_root_context({}, {});
    Context a = realm::create_child(app.root_context());
    Context b = realm::create_child(a);
    // The lambda is called on the spot, and its coroutine reaches its captures through the closure
    // object. That temporary lives until the end of the full expression, which covers the whole
    // run; the nested scopes depend on the same rule.
    auto seen = testing::run_async([&]() -> Async<std::vector<std::optional<RealmId>>> {
        std::vector<std::optional<RealmId>> log;
        log.push_back(current_realm());
        co_await context::scope(a, [&]() -> Async<void> {
            log.push_back(current_realm());
            co_await context::scope(b, [&]() -> Async<void> {
                log.push_back(current_realm());
                // The fallback is ignored while a scope is active, so this logs b's realm and not
                // a's.
                log.push_back(context::current_or(a).realm());
                co_return;
            }());
            log.push_back(current_realm());
        }());
        log.push_back(current_realm());
        co_return log;
    }());
    // In order: before any scope, inside a, inside b twice, back in a, and after both have ended.
    std::vector<std::optional<RealmId>> expected{std::nullopt, a.realm(), b.realm(), b.realm(), a.realm(),
                                                 std::nullopt};
    EXPECT_EQ(seen, expected);
}

TEST(ScopeTest, KeptAcrossSuspensionOnOtherThreads) {
    App app = context::new_root_context({}, {});
    Context a = realm::create_child(app.root_context());
    Context b = realm::create_child(app.root_context());
    asio::thread_pool pool(4);

    // The context is taken by value so that the coroutine frame owns a copy that outlasts each
    // suspension.
    auto task = [&](Context ctx) -> Async<bool> {
        bool ok = true;
        co_await context::scope(ctx, [&]() -> Async<void> {
            // The timer uses the coroutine's own executor, so every wait resumes on one of the
            // pool's four threads.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 20; ++i) {
                timer.expires_after(std::chrono::microseconds(50));
                co_await timer.async_wait(asio::use_awaitable);
                // The resuming thread may be a different one, or may just have run the other task.
                // A context tied to the thread would show the wrong realm here.
                if (current_realm() != ctx.realm()) ok = false;
            }
        }());
        if (context::current()) ok = false;
        co_return ok;
    };
    auto fa = asio::co_spawn(pool, task(a), asio::use_future);
    auto fb = asio::co_spawn(pool, task(b), asio::use_future);
    // Waiting on both futures keeps the contexts and the pool alive until the tasks have finished,
    // and rethrows anything a task threw.
    EXPECT_TRUE(fa.get());
    EXPECT_TRUE(fb.get());
    pool.join();
}

TEST(ScopeTest, InterleavedTasksOnOneThreadKeepTheirOwn) {
    App app = context::new_root_context({}, {});
    Context a = realm::create_child(app.root_context());
    Context b = realm::create_child(app.root_context());
    asio::io_context io;
    // Plain integers are enough, as both tasks run on the single thread that calls io.run().
    int checks = 0, wrong = 0;

    auto task = [&](Context ctx) -> Async<void> {
        co_await context::scope(ctx, [&]() -> Async<void> {
            for (int i = 0; i < 3; ++i) {
                co_await asio::post(io, asio::use_awaitable);  // lets the other task run in between
                ++checks;
                if (current_realm() != ctx.realm()) ++wrong;
            }
        }());
        ++checks;
        if (context::current()) ++wrong;
    };
    asio::co_spawn(io, task(a), asio::detached);
    asio::co_spawn(io, task(b), asio::detached);
    // Returns once neither task has work left, so the counters are final.
    io.run();
    // Two tasks each check three times inside the scope and once after it: 2 * (3 + 1) = 8. A task
    // that stopped early would lower the count.
    EXPECT_EQ(checks, 8);
    EXPECT_EQ(wrong, 0);
}

TEST(ScopeTest, ExceptionLeavesTheScope) {
    App app = context::new_root_context({}, {});
    Context a = realm::create_child(app.root_context());
    bool caught = testing::run_async([&]() -> Async<bool> {
        try {
            co_await context::scope(a, []() -> Async<int> {
                throw std::runtime_error("boom");
                // Never reached, but it makes the lambda a coroutine, so the throw happens inside
                // the scope when awaited and not at the call.
                co_return 1;
            }());
        } catch (const std::runtime_error&) {
            // Tested within the handler: the scope must already be undone when the exception
            // arrives.
            co_return !context::current();
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace quorvel::plexus
