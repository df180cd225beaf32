// The `team-progress` row: each delegated agent's turn, as the events the team panel draws.
#pragma once

#include <memory>

#include "coding/team/team_progress.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

std::shared_ptr<plexus::Plugin> team_progress_row(std::shared_ptr<team::TeamProgressSink> sink);

}  // namespace quorvel::coding::host_rows
