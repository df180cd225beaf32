// The `recall` row: the model reads this project's persisted sessions, and earlier turns of the
// current one that compaction removed from view, through the session-persistence service.
#pragma once

#include <memory>

#include "plexus/plugin.hpp"

namespace quorvel::harness::recall_row {

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::recall_row
