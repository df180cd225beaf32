// Whether a person's desktop can be reached from here, which program opens things on it, and
// opening a web address there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace quorvel::capabilities::world {

enum class DesktopKind { MacOs, Linux, Windows, Wsl, HarmonyOs, Refused };

struct Desktop {
    DesktopKind kind = DesktopKind::Refused;
    std::string reason;  // why nothing can be opened; only for Refused

    bool operator==(const Desktop&) const = default;
};

// In this order: an SSH session (SSH_CLIENT, SSH_CONNECTION, SSH_TTY), a CI run (CI,
// GITHUB_ACTIONS, GITLAB_CI, BUILDKITE), WSL, a missing graphical display, else the Linux desktop.
// A variable counts when it holds non-empty UTF-8.
Desktop classify_desktop(const EnvSnapshot& env, bool under_wsl);
// classify_desktop for this machine, reading the environment and the kernel every call.
Desktop is_remote_or_ci(const EnvSnapshot& env);

// The name shown for the desktop's opener: "xdg-open", "wslview", ..., "(headless)" when refused.
std::string_view opener_name(const Desktop& desktop);
// The program that opens files and URLs there; none when refused and on HarmonyOS.
std::optional<std::string_view> opener_program(const Desktop& desktop);

struct OpenOutcome {
    std::string text;
    bool is_error = false;

    bool operator==(const OpenOutcome&) const = default;
};

// Opens an http or https address in the desktop's browser; any other scheme is refused. Blocks
// only while the opener starts: call it from a blocking thread.
OpenOutcome open_url(const std::string& url, const EnvSnapshot& env);

}  // namespace quorvel::capabilities::world
