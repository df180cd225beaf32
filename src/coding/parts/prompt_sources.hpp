// Where a session's prompt parts come from: its context source and short model names.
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

namespace quorvel::coding::vision {

// The text after the model name's last "/", or the whole name.
std::string_view model_short_name(std::string_view model);

}  // namespace quorvel::coding::vision
