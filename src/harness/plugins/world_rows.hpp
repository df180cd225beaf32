// The configuration of the filesystem world rows, and the local world it describes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/world/local_world.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::tool_rows {

// The configuration of `fs-local` and `fs-readonly`: the framework's one record.
using FsRow = plexus::FsRow;

// The world `fs-local` (or, with `refuse_changes`, `fs-readonly`) builds from `row`. Readable
// places that cannot be resolved are left out.
std::shared_ptr<capabilities::world::LocalWorld> local_world_for(const FsRow& row, bool refuse_changes);

}  // namespace quorvel::harness::tool_rows
