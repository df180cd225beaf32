// Finding a working git for the plugin marketplaces.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel {
class EnvSnapshot;
}

namespace quorvel::capabilities::plugin {

// Where git is looked for when `git` on PATH does not answer `--version`, in this order.
inline constexpr std::string_view kGitFallbackPaths[] = {"/usr/bin/git",      "/usr/local/bin/git", "/opt/homebrew/bin/git",
                                                          "/opt/local/bin/git", "/snap/bin/git",      "/app/bin/git"};

// "git" when `git --version` works from PATH, else the first fallback path whose `--version` works,
// else an error telling the person to install git. Blocks while the probes run.
Result<std::string> probe_git_executable_in(const EnvSnapshot& env, std::span<const std::string_view> fallbacks);

// The probe over the process environment and kGitFallbackPaths, computed once per process.
Result<std::string> probe_git_executable();

}  // namespace quorvel::capabilities::plugin
