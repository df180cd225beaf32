// Async<T>: the asynchronous operation type of rows, chains and mounting.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace quorvel::plexus {

template <typename T>
using Async = boost::asio::awaitable<T>;

}  // namespace quorvel::plexus
