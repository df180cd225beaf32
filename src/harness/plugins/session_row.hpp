// The `session` row: which session the tree's own agent gets and whether it resumes it, published
// in `session-defaults`.
#pragma once

#include <memory>

#include "plexus/plugin.hpp"

namespace quorvel::harness::session_row {

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::session_row
