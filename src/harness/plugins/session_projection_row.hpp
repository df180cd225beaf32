// The `session-projection` row: the projection registry with the built-in folds `turnBoundary`
// (one record per turn: its rounds and stop) and `tokenTotals` (prompt, completion and cached sums).
#pragma once

#include <memory>

#include "harness/projections.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::session_projection {

std::shared_ptr<Projector> turn_boundary();
std::shared_ptr<Projector> token_totals();

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::session_projection
