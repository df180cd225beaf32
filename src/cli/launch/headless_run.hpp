// One prompt, one turn, no person: follows a started runtime's events to the turn's end, prints
// text or JSON Lines and yields the exit code (0, 1, 2 or 130).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "coding/runtime/start_sequence.hpp"

namespace quorvel::cli {

class HeadlessSink;

struct HeadlessOptions {
    bool progress = false;              // progress lines on standard error (the verbose option)
    bool jsonl = false;                 // --output-format jsonl
    bool collect_text = false;          // gather the reply into HeadlessOutcome::final_text
    bool skip_permissions = false;      // --dangerously-skip-permissions
    bool administrator_warning = false; // the process runs as root
    bool deny_all = false;              // deny every permission request; wins over skip_permissions
};

// Passed on to the turn-end notification.
struct HeadlessNotification {
    std::string label;
};

struct HeadlessOutcome {
    std::optional<std::string> final_text;
    int exit_code = 0;
    std::optional<std::string> error_message;
};

// Owns the runtime while it runs and releases it before returning. An error means the prompt was
// never taken (the runtime was not ready, or refused it) or output could not be written.
// `sink` null: standard output and standard error.
async::Task<Result<HeadlessOutcome>> run_headless_loop(coding::runtime::StartedRuntime runtime, std::string prompt,
                                                       HeadlessOptions options, std::string provider,
                                                       std::string model, HeadlessNotification notification = {},
                                                       HeadlessSink* sink = nullptr);

}  // namespace quorvel::cli
