// Finding the shells a command can run in: bash (else /bin/sh), and a PowerShell 7 or later.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
class EnvSnapshot;
}

namespace quorvel::capabilities::shell {

// An existing regular file the user may execute, outside the Windows system folders.
bool is_acceptable_shell(const std::filesystem::path& candidate);

// The first acceptable bash: `bash` in an absolute PATH entry, then `$GIT_INSTALL_ROOT/bin/bash`,
// then /bin/bash and /usr/bin/bash. Never fails: none found is nullopt.
std::optional<std::filesystem::path> find_git_bash(const EnvSnapshot& env);

namespace bash {

// True for paths under the Windows system folders or a WindowsApps folder (backslashes only, any
// letter case): a bash there is the system's WSL launcher, not a usable shell.
bool is_windows_system_path(std::string_view path);

// `find_git_bash` over the process environment, computed once per process on first use.
std::optional<std::filesystem::path> git_bash_path();
bool git_bash_available();

// The shell to use when no bash is found.
inline constexpr std::string_view fallback_shell = "/bin/sh";

}  // namespace bash

namespace powershell {

struct PowerShell {
    std::filesystem::path path;
    std::string version;
};

// Where a `pwsh` may live, in probe order: the standard install folder, then each absolute PATH
// entry; repeated neighbours removed.
std::vector<std::filesystem::path> powershell_candidates(const EnvSnapshot& env);

// The first candidate that runs `-NoLogo -NoProfile -NonInteractive -Command <print version>` within
// 3 seconds, exits with 0 and prints an accepted version; a hanging candidate is killed.
std::optional<PowerShell> detect_powershell_in(const EnvSnapshot& env);

// `detect_powershell_in` over the process environment, computed once per process on first use.
std::optional<PowerShell> detect_powershell();

// Whether a probe's version text names a usable PowerShell: 5.1, or 7 and later.
bool is_accepted_powershell_version(std::string_view version);

}  // namespace powershell

}  // namespace quorvel::capabilities::shell
