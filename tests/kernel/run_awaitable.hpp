// Runs one awaitable to completion, for the kernel tests.
#pragma once

#include "support/run_awaitable.hpp"

namespace quorvel::kernel::testing {

template <typename T>
T run(boost::asio::awaitable<T> task) {
    return quorvel::testing::run_awaitable(std::move(task));
}

}  // namespace quorvel::kernel::testing
