// The note appended to an empty filtered search: the switches in force and the broadest retry.
#pragma once

#include <string>

#include "capabilities/world/walk_options.hpp"

namespace quorvel::capabilities::world {

std::string filters_note(const WalkOptions& options, const std::string& display_base);

}  // namespace quorvel::capabilities::world
