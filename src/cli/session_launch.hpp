// A coding session started from the command line: configuration, overrides, folder, resume, runtime.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "cli/cli.hpp"
#include "cli/launch_rules.hpp"
#include "cli/run.hpp"

namespace quorvel::cli {

struct SessionLaunchInput {
    ResumeTarget resume;
    std::optional<std::string> system_prompt;         // resolved override
    std::optional<std::string> append_system_prompt;  // resolved override
    std::optional<std::string> early_language;
    bool administrator = false;
    StartInstant start{};
};

// The prompt of a headless launch: -p, else the content of --prompt-file; none for an interactive
// launch. An unreadable file is the error "failed to read --prompt-file <path>: <reason>".
Result<std::optional<std::string>> headless_prompt(const Cli& cli);

// A follow-up specification file: at most 128 KiB of UTF-8.
Result<std::string> read_follow_up_spec(const std::filesystem::path& path);

// Launches the session and yields the process status. The prompt file is read before anything
// else, so a missing one costs no runtime and holds no session (status 2).
async::Task<Result<int>> launch_from_command_line(const Cli& cli, SessionLaunchInput input);

}  // namespace quorvel::cli
