// context::scope: runs an asynchronous operation with a context installed as its task's current one.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "plexus/async.hpp"
#include "plexus/context.hpp"

namespace quorvel::plexus {

namespace detail {

// Wraps the task's executor so that every resumption of the scoped operation, on whatever
// worker thread, runs with the scope's context installed.
template <typename Inner>
class ScopedExecutor {
public:
    ScopedExecutor(Inner inner, std::shared_ptr<const Context> ctx)
        : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

    template <typename F>
    void execute(F&& f) const {
        inner_.execute([ctx = ctx_, f = std::forward<F>(f)]() mutable {
            context::detail::CurrentGuard guard(ctx.get());
            std::move(f)();
        });
    }

    friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
    }
    friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

    template <typename P>
        requires boost::asio::can_query<const Inner&, P>::value
    decltype(auto) query(const P& property) const {
        return boost::asio::query(inner_, property);
    }

    template <typename P>
        requires boost::asio::can_require<const Inner&, P>::value
    auto require(const P& property) const {
        using Result = std::decay_t<decltype(boost::asio::require(inner_, property))>;
        return ScopedExecutor<Result>(boost::asio::require(inner_, property), ctx_);
    }

    template <typename P>
        requires boost::asio::can_prefer<const Inner&, P>::value
    auto prefer(const P& property) const {
        using Result = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
        return ScopedExecutor<Result>(boost::asio::prefer(inner_, property), ctx_);
    }

private:
    Inner inner_;
    std::shared_ptr<const Context> ctx_;
};

}  // namespace detail

namespace context {

// Runs `operation` with `ctx` as the current context of the task for as long as it runs,
// across suspension points and worker threads.
template <typename T>
boost::asio::awaitable<T> scope(Context ctx, boost::asio::awaitable<T> operation) {
    namespace asio = boost::asio;
    asio::any_io_executor outer = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    plexus::detail::ScopedExecutor<asio::any_io_executor> scoped(outer, std::make_shared<const Context>(std::move(ctx)));
    try {
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(scoped, std::move(operation), asio::use_awaitable);
            value.emplace(true);
        } else {
            value.emplace(co_await asio::co_spawn(scoped, std::move(operation), asio::use_awaitable));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The completion may arrive nested inside the scoped executor's call; resume afresh so the
    // caller does not run with the scope's context still installed.
    co_await asio::post(outer, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace context

}  // namespace quorvel::plexus
