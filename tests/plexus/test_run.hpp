// Test helpers: run an awaitable to completion on a private io_context.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::plexus::testing {

template <typename T>
T run_async(boost::asio::awaitable<T> operation) {
    boost::asio::io_context io;
    std::optional<T> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) value.emplace(std::move(v));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

}  // namespace quorvel::plexus::testing
