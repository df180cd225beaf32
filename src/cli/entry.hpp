// The process entry: early scan, QUORVEL_HOME default, and the `quorvel-main` thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/run.hpp"
#include "cli/spec.hpp"

namespace quorvel::async {
class Runtime;
}

namespace quorvel::cli {

inline constexpr std::size_t kMainThreadStackBytes = std::size_t{16} << 20;
inline constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;
inline constexpr int kPanicExitStatus = 101;

// Everything `main` does; returns the process exit status.
int entry_main(int argc, char** argv);

// What needs nothing but the arguments and standard output, answered before the runtime, the
// console or the home directory are touched: help, version, usage errors and the completion
// script of an early-scanned `completion`. The exit status, or nullopt for everything else.
std::optional<int> answer_before_start(const std::vector<std::string>& args);

// The tree completion scripts are made from: the root command without its hidden subcommands.
CommandSpec completion_command();

// Writes the completion script for `shell` to standard output; false when it cannot.
bool print_completion_script(CompletionShell shell);

// The multi-threaded runtime everything after start-up runs on. Throws when it cannot be built.
std::unique_ptr<async::Runtime> build_runtime();

// The body of `quorvel-main`: builds the runtime and blocks on the asynchronous main.
int run_main_thread(StartInstant start, std::vector<std::string> args);

// Runs `body` on a thread named `quorvel-main` with a 16 MiB stack and waits for it. An
// exception leaving `body` is reported on stderr and yields 101.
int run_on_main_thread(const std::function<int()>& body);

}  // namespace quorvel::cli
