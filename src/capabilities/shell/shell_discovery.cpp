// Finding the shells a command can run in: bash (else /bin/sh), and a PowerShell 7 or later.
#include "capabilities/shell/shell_discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/env.hpp"
#include "capabilities/shell/shell_environment.hpp"
#include "platform/path_search.hpp"
#include "platform/process_tree.hpp"

namespace quorvel::capabilities::shell {

namespace fs = std::filesystem;

// Finds the interpreters by trying candidate paths in order of preference and taking the first
// that passes. Bash is judged by its file alone, whereas a PowerShell candidate is run to learn
// its version. find_git_bash and detect_powershell_in search the environment they are given on
// every call. git_bash_path and detect_powershell run them once on the process environment and
// keep the answer.
bool is_acceptable_shell(const fs::path& candidate) {
    return platform::is_executable_file(candidate) && !bash::is_windows_system_path(candidate.string());
}

// The order sets the preference: PATH entries first, then GIT_INSTALL_ROOT, then the two fixed
// paths.
std::optional<fs::path> find_git_bash(const EnvSnapshot& env) {
    std::vector<fs::path> candidates;
    if (auto path = env.get("PATH")) {
        for (auto& entry : platform::absolute_path_entries(*path)) candidates.push_back(entry / "bash");
    }
    // Like PATH entries, a relative root would find a bash planted in the working folder.
    if (auto root = env.get("GIT_INSTALL_ROOT"); root && fs::path(*root).is_absolute()) {
        candidates.push_back(fs::path(*root) / "bin" / "bash");
    }
    candidates.emplace_back("/bin/bash");
    candidates.emplace_back("/usr/bin/bash");
    for (auto& candidate : candidates) {
        if (is_acceptable_shell(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace bash {

bool is_windows_system_path(std::string_view path) {
    std::string lower(path);
    // The unsigned char parameter matters, as std::tolower is undefined for negative values other
    // than EOF, which bytes above 127 can be in a signed char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view marker :
         {"\\windows\\system32\\", "\\windows\\syswow64\\", "\\windows\\sysnative\\", "\\windowsapps\\"}) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::optional<fs::path> git_bash_path() {
    static std::once_flag once;
    static std::optional<fs::path> cached;
    // Finding nothing is cached as well, so a bash installed or a PATH changed later is not
    // noticed by this process.
    std::call_once(once, [] { cached = find_git_bash(process_env()); });
    return cached;
}

bool git_bash_available() { return git_bash_path().has_value(); }

}  // namespace bash

namespace powershell {

std::vector<fs::path> powershell_candidates(const EnvSnapshot& env) {
    std::vector<fs::path> candidates{"/opt/microsoft/powershell/7/pwsh"};
    if (auto path = env.get("PATH")) {
        for (auto& entry : platform::absolute_path_entries(*path)) candidates.push_back(entry / "pwsh");
    }
    // std::unique drops neighbouring repeats and keeps the order, so a PATH that begins with
    // /opt/microsoft/powershell/7 does not list that program twice in a row.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

namespace detail {

std::optional<std::string> probe_powershell_version(const fs::path& candidate, const EnvSnapshot& env) {
    auto started = platform::ProcessTree::spawn(
        {candidate.string(),
         {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
          "[Console]::Write($PSVersionTable.PSVersion.ToString())"},
         shell_child_environment(env, {}),
         std::nullopt});
    if (!started) return std::nullopt;
    platform::ProcessTree probe = std::move(started).value();
    // The limit applies to each candidate, so several that hang add up to 3 seconds apiece.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::optional<platform::ProcessExit> exit;
    while (!exit) {
        auto polled = probe.try_wait();
        if (!polled) return std::nullopt;
        // An empty value means the process is still running, which keeps the loop going.
        exit = *polled;
        if (exit) break;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;  // dropping kills it
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (exit->code != 0) return std::nullopt;
    UniqueFd out = probe.take_stdout();
    std::string version(128, '\0');
    std::size_t size = 0;
    while (size < version.size()) {
        const ssize_t n = ::read(out.get(), version.data() + size, version.size() - size);
        // End of file and a read error both stop here and keep the bytes read so far. Output
        // beyond 128 bytes is ignored.
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    version.resize(size);
    const auto first = version.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    // For "\n7.4.1\n" first is 1 and the last kept index is 5, so 5 - 1 + 1 = 5 characters remain:
    // "7.4.1".
    return version.substr(first, version.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace detail

// The first accepted version wins and later candidates are not started. A candidate that fails its
// probe is passed over.
std::optional<PowerShell> detect_powershell_in(const EnvSnapshot& env) {
    for (const auto& candidate : powershell_candidates(env)) {
        std::error_code ec;
        // The error_code overload makes an unreadable path count as missing instead of throwing.
        if (!fs::exists(candidate, ec)) continue;
        auto version = detail::probe_powershell_version(candidate, env);
        if (version && is_accepted_powershell_version(*version)) return PowerShell{candidate, *version};
    }
    return std::nullopt;
}

std::optional<PowerShell> detect_powershell() {
    static std::once_flag once;
    static std::optional<PowerShell> cached;
    // If the probe throws, call_once leaves the flag unset and the next call tries again; a
    // completed probe is kept, even when it found nothing.
    std::call_once(once, [] { cached = detect_powershell_in(process_env()); });
    return cached;
}

bool is_accepted_powershell_version(std::string_view version) {
    const std::string_view major_text = version.substr(0, version.find('.'));
    std::uint32_t major = 0;
    const auto [end, ec] = std::from_chars(major_text.data(), major_text.data() + major_text.size(), major);
    // The text before the first dot must be a number in full: "7.4.1" gives 7, while "7-preview"
    // and an empty text are refused.
    if (ec != std::errc{} || end != major_text.data() + major_text.size()) return false;
    // Of the versions below 7 only 5.1 passes, and it needs the dot after it: "5.1.3" is accepted,
    // "5.1" and "6.2.0" are not.
    if (major == 5) return version.starts_with("5.1.");
    return major >= 7;
}

}  // namespace powershell

}  // namespace quorvel::capabilities::shell
