// Where a headless run writes: standard output for the reply or the JSON lines, standard error
// for everything else.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace quorvel::cli {

class HeadlessSink {
public:
    virtual ~HeadlessSink() = default;
    // Writes and flushes; a failed write or flush is the run's end.
    virtual Result<void> out(std::string_view text) = 0;
    // Progress, warnings and errors; failures are ignored, as nothing is left to report them to.
    virtual void err(std::string_view text) = 0;
};

// The process's own streams, each written under a process-wide lock, one piece per write.
HeadlessSink& standard_sink();

// The crash path leaves the console alone once this is set.
void mark_process_headless();
bool process_is_headless();

}  // namespace quorvel::cli
