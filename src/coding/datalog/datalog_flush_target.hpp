// The datalog writer as the turn-end flush task reaches it.
#pragma once

#include <memory>

#include "coding/datalog/datalog_writer.hpp"
#include "coding/host_rows/datalog_flush.hpp"

namespace quorvel::coding::datalog {

// Asks `writer` for a flush whose acknowledgement is sent once everything before it is written;
// refuses when the writer is gone. Holds the writer weakly: a pending flush never keeps it alive.
std::shared_ptr<host_rows::DatalogFlushTarget> writer_flush_target(std::weak_ptr<DatalogWriter> writer);

}  // namespace quorvel::coding::datalog
