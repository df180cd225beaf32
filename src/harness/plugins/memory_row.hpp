// The `memory` row: the MEMORY block prepared at mount and injected on turn 1, the memory tool,
// the /memory, /remember and /forget commands, and the row's self-description.
#pragma once

#include <memory>
#include <string_view>

#include "harness/commands.hpp"
#include "harness/plugins/memory_report.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::memory_row {

// `memory` (default action "list"), `remember` or `forget`.
CommandHandle memory_command(std::string_view name, std::shared_ptr<const MemorySetup> setup);

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::memory_row
