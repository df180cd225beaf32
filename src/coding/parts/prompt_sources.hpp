// Where a session's project instructions and context block are read from.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/env.hpp"
#include "capabilities/session/context_block.hpp"

namespace quorvel::coding::parts {

// Instruction files are looked for under `working_dir` and the global one under `user_data_dir`;
// nothing is read and caching is off until the assembly turns it on.
capabilities::session::context::SessionContext session_context_source(std::filesystem::path working_dir,
                                                                      std::filesystem::path user_data_dir,
                                                                      EnvSnapshot env = process_env());

}  // namespace quorvel::coding::parts
