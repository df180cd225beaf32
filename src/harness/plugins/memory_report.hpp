// The memory commands' body: mutations through the memory tool, listings as the injection status report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/memory/entry.hpp"
#include "config/product_dirs.hpp"
#include "harness/commands.hpp"
#include "harness/session.hpp"

namespace quorvel::harness::memory_row {

// What every memory command carries, fixed when the row mounted.
struct MemorySetup {
    std::filesystem::path project_root;
    std::string project_name;
    config::ProductDirs dirs;
    std::filesystem::path global;
    std::filesystem::path knowledge_index;
    std::string prepared;  // the block prepared at mount
    bool inject = true;
};

// One command run over `log`, the session of the agent it runs for (empty without one).
CommandResult run_memory_command(const MemorySetup& setup, std::string_view default_action, std::string_view input,
                                 const std::vector<LogRecord>& log, capabilities::memory::Instant now);

}  // namespace quorvel::harness::memory_row
