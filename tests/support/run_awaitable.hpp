// Runs one awaitable to completion on a private io_context, for tests.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::testing {

// Drives a coroutine on the calling thread and hands back its value or rethrows its exception. The
// completion handler fills locals by reference, which is sound because `run()` returns only once
// the context has no work left.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run();
    // Must come before the dereference below, since `out` stays empty when the task threw.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run_awaitable(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel::testing
