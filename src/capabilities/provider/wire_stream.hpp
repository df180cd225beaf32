// The event stream every dialect shares: watched reads, line framing, reconnection, the contract.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capabilities/provider/dialect.hpp"
#include "capabilities/provider/latency.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/retry.hpp"
#include "capabilities/provider/watchdog.hpp"

namespace quorvel::capabilities::provider {

using ParserFactory = std::function<std::unique_ptr<DialectParser>(const OpenResponse&)>;

struct WireStreamInputs {
    OpenResponse response;
    OpenRequest reopen;  // the opening's inputs, to connect again
    std::shared_ptr<latency::RequestTiming> timing;
    watchdog::Limits limits;
    // A fresh parser for every connection.
    ParserFactory make_parser;
    // Connections allowed before the first content (the first one included); 1 never reconnects.
    std::uint32_t max_connections = 1;
    std::string log_target;
};

// Reads the body with the watchdog's deadline on the transfer's event, never holding a thread.
// Dropping the stream, or cancelling the opening's token, aborts the transfer and frees the
// connection. A `next()` cancelled through its task's slot throws async::Cancelled and consumes
// nothing, so a caller may race it against a timer and call it again.
EventStreamPtr make_wire_stream(WireStreamInputs inputs);

}  // namespace quorvel::capabilities::provider
