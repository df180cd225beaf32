// One hook command: prepared as a bash process with the project's variables, run with its input
// on standard input, and collected within the hook's time limit.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "capabilities/shell/shell_child.hpp"
#include "coding/hooks/hook_records.hpp"

namespace quorvel::coding::cc_hooks {

struct PreparedHookCommand {
    std::string program;
    std::vector<std::string> args;
    capabilities::shell::SpawnOptions options;
};

// bash -c with the command; QUORVEL_PROJECT_DIR and CLAUDE_PROJECT_DIR name the project, which is
// also the working directory when it exists; a plugin hook also gets CLAUDE_PLUGIN_ROOT and
// QUORVEL_PLUGIN_ROOT. The input goes to standard input; the rest of the environment is the
// process's snapshot as every shell child gets it.
PreparedHookCommand prepare_hook_command(const HookSpec& hook, const std::filesystem::path& project_dir,
                                         std::string input);

// Starts the command and collects its output and exit code within the hook's time limit; past the
// limit the whole process tree is killed and the output is marked as timed out.
async::Task<HookOutput> collect_hook_output(const HookSpec& hook, const std::filesystem::path& project_dir,
                                            std::string input);

}  // namespace quorvel::coding::cc_hooks
