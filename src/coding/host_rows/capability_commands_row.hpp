// `capability-commands`: the commands that act on the coding runtime's own state, and the
// background-completion guidance for the model.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "coding/runtime/runtime_control.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

// What the row needs from the runtime. `mount` receives it by value, so each mount shares the
// ownership of the host.
struct CapabilityCommandsBinding {
    std::filesystem::path working_dir;  // where the runtime started; `worktree` works from it
    // May be null: then no command is registered, `worktree` included, although that one also has
    // a directory to work from.
    std::shared_ptr<runtime::CodingCommandHost> host;
};

// Added to the system prompt as a fragment. It names `bash_start`, `bash_poll` and
// `notify_on_exit` literally, so a rename of those has to be repeated here or the model is told to
// use something that does not exist.
inline constexpr std::string_view kBackgroundCompletionPolicy =
    "This host supports background completion notifications. For bounded work that may take a long time, including downloads, SDK installation, builds and tests, use bash_start (notify_on_exit defaults to true). Keep the real operation in that tracked job so its exit status and output are available. While it runs, do independent work if useful; otherwise end your response and wait for the host notification, then collect output with bash_poll and check the result. Do not spend repeated model requests waiting with shell sleep, ls, pgrep, or empty polls. A file existing or a process disappearing does not prove success. Leave completion notifications off for servers and watchers. If a job was already started without notifications, use bash_poll to collect or wait for that tracked job; do not restart the operation just to enable notifications. Do not claim an untracked external process is being observed by the host.";

// Goes to the operations description, not the system prompt. It has to agree with the policy text
// above: both say that notifications are on by default and are to be turned off for servers and
// watchers.
inline constexpr std::string_view kBackgroundCompletionDescription =
    "The host supports background-job completion notifications by default. Set notify_on_exit=false for servers/watchers or manual polling. It resumes this session when observed work terminates; cancellation and runtime replacement retire pending notifications. A /loop keeps its chosen cadence, and a paused goal is not resumed by a notification.";

std::shared_ptr<plexus::Plugin> capability_commands_row(CapabilityCommandsBinding binding);

}  // namespace quorvel::coding::host_rows
