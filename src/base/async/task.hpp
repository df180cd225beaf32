// Task<T>: the coroutine type of every asynchronous function (an Asio awaitable).
#pragma once

#include <boost/asio/awaitable.hpp>

namespace quorvel::async {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace quorvel::async
