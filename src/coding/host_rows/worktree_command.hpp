// `/worktree`: a branch and checkout of the session's own under `.worktrees`, entered, listed,
// left for the main checkout, and removed once merged.
#pragma once

#include <filesystem>
#include <memory>

#include "coding/runtime/runtime_control.hpp"
#include "harness/commands.hpp"

namespace quorvel::coding::host_rows {

// `working_dir` is the directory the row was given; git runs from there.
harness::CommandHandle worktree_command(std::filesystem::path working_dir,
                                        std::shared_ptr<runtime::CodingCommandHost> host);

}  // namespace quorvel::coding::host_rows
