// Runs a launched session to its end: the headless run now; the terminal interface comes later.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "cli/cli.hpp"
#include "coding/runtime/start_sequence.hpp"

namespace quorvel::cli {

// What `quorvel` without -p or --prompt-file says (status 1) while there is no terminal interface.
inline constexpr std::string_view kInteractiveNotBuilt =
    "quorvel: the interactive interface is not part of this build yet; run with -p or --prompt-file for a "
    "headless run.\n";

struct HeadlessLaunch {
    coding::runtime::StartedRuntime runtime;
    std::string prompt;
    std::string provider;
    std::string model;
    std::optional<std::string> session_id;  // for the resume hint
    OutputFormat output_format = OutputFormat::Text;
    bool verbose = false;
    bool skip_permissions = false;
    bool administrator = false;
};

// The resume hint for standard error: "\nTo resume this session, run: quorvel -p "…" --resume <id>\n".
std::string resume_hint(const std::string& session_id);

// Runs the prompt headless and yields the process status; a run that could not start is an error.
async::Task<Result<int>> launch_session(HeadlessLaunch launch);

}  // namespace quorvel::cli
