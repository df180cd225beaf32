// Starting a shell command as a process tree whose two output pipes feed one channel.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/shell/shell_process.hpp"

namespace quorvel::capabilities::shell {

struct SpawnOptions {
    // Added to the child's environment after the fixed settings, in order; the caller's value wins.
    std::vector<std::pair<std::string, std::string>> env;
    // When absent the child starts in the agent's current directory.
    std::optional<std::filesystem::path> cwd;
    // When present, standard input is a pipe that gets these bytes and is then closed; otherwise
    // standard input is /dev/null.
    std::optional<std::string> input;
};

namespace bash {

// Runs `program` with `args` in a process tree of its own, with the shell child environment,
// standard input from /dev/null or `options.input`, and one reader task per output pipe (64 KiB reads). Fails with
// "failed to spawn shell: " and the system's text. Only on a thread of the async runtime.
async::Task<Result<std::shared_ptr<ShellProcess>>> spawn_shell_process(std::string program,
                                                                       std::vector<std::string> args,
                                                                       SpawnOptions options);

}  // namespace bash

}  // namespace quorvel::capabilities::shell
