// The asynchronous main: file logging, the build banner, the encoding check, then `run`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "cli/run.hpp"

namespace quorvel::cli {

// The character set the locale variables choose (LC_ALL, else LC_CTYPE, else LANG, the first
// that is not empty): the part after "." up to an "@"; none for the C/POSIX locale or a name
// without one.
std::optional<std::string> locale_charset(const EnvSnapshot& env);

// The three warning lines for a terminal whose locale does not use UTF-8; empty when it does.
std::string encoding_warning(const EnvSnapshot& env);

// True when the running executable's file name ends in ".bak" (a backup kept by the updater).
bool running_from_backup();

// Everything before and around `run`; returns the status the process ends with. An error from
// `run` restores nothing (no terminal was taken over) and is reported as a fatal error, status 1.
async::Task<int> startup_phase(StartInstant start, std::vector<std::string> args);

}  // namespace quorvel::cli
