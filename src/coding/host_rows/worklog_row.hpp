// `worklog`: the `/worklog` command, which hands one local day's completed turns across every
// project to the model as a recap request.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness {
class Command;
}

namespace quorvel::coding::host_rows {

struct WorklogBinding {
    std::string product;   // stands for "{product}" in the instructions
    bool chinese = false;  // the output language: Chinese texts, else English
};

inline constexpr std::string_view kWorklogRowDescription =
    "`/worklog`: one local day's completed turns across every project, as a recap the model fills in";

// The command over `sessions_dir`; "today" is the local date of `clock`.
std::shared_ptr<harness::Command> worklog_command(WorklogBinding binding, std::filesystem::path sessions_dir,
                                       const Clock& clock = system_clock());
std::shared_ptr<plexus::Plugin> worklog_row(WorklogBinding binding, const Clock& clock = system_clock());

}  // namespace quorvel::coding::host_rows
