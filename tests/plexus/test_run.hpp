// Runs one awaitable to completion, for the plexus tests.
#pragma once

#include "support/run_awaitable.hpp"

namespace quorvel::plexus::testing {

template <typename T>
T run_async(boost::asio::awaitable<T> operation) {
    return quorvel::testing::run_awaitable(std::move(operation));
}

}  // namespace quorvel::plexus::testing
