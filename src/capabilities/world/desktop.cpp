// Desktop classification from the environment, and handing a web address to the browser.
#include "capabilities/world/desktop.hpp"

#include <array>

#include "base/utf8.hpp"
#include "platform/desktop_open.hpp"

namespace quorvel::capabilities::world {

namespace detail {

// The value is not interpreted: CI=false counts just as CI=true does, while a variable that is
// empty or holds bytes that are not UTF-8 is treated like an unset one.
bool desktop_variable_counts(const EnvSnapshot& env, std::string_view name) {
    auto value = env.get(name);
    return value && !value->empty() && utf8::is_valid(*value);
}

}  // namespace detail

// The first match wins, so the order also picks the reason: with SSH_TTY and CI both set, the text
// names SSH_TTY. MacOs, Windows and HarmonyOs are never returned from here.
Desktop classify_desktop(const EnvSnapshot& env, bool under_wsl) {
    for (std::string_view name : {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"})
        if (detail::desktop_variable_counts(env, name))
            return {DesktopKind::Refused, "running over SSH ($" + std::string(name) + " is set)"};
    for (std::string_view name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE"})
        if (detail::desktop_variable_counts(env, name))
            return {DesktopKind::Refused, "running in CI ($" + std::string(name) + " is set)"};
    // Tested before the display variables, so a WSL session with neither of them set still gets an
    // opener.
    if (under_wsl) return {DesktopKind::Wsl, ""};
    // Without a display xdg-open falls back to a text browser inside the interface.
    if (!detail::desktop_variable_counts(env, "DISPLAY") && !detail::desktop_variable_counts(env, "WAYLAND_DISPLAY"))
        return {DesktopKind::Refused, "no graphical display ($DISPLAY and $WAYLAND_DISPLAY are unset)"};
    return {DesktopKind::Linux, ""};
}

Desktop is_remote_or_ci(const EnvSnapshot& env) { return classify_desktop(env, platform::running_under_wsl()); }

// The two kinds without a program both end in nullopt; open_url looks at desktop.kind to word its
// error.
std::optional<std::string_view> opener_program(const Desktop& desktop) {
    switch (desktop.kind) {
        case DesktopKind::MacOs: return "open";
        case DesktopKind::Linux: return "xdg-open";
        case DesktopKind::Windows: return "explorer.exe";
        case DesktopKind::Wsl: return "wslview";
        case DesktopKind::HarmonyOs:
        case DesktopKind::Refused: break;
    }
    return std::nullopt;
}

std::string_view opener_name(const Desktop& desktop) {
    // HarmonyOs has a name but no program, so without this case it would read "(headless)".
    if (desktop.kind == DesktopKind::HarmonyOs) return "aa";
    return opener_program(desktop).value_or("(headless)");
}

OpenOutcome open_url(const std::string& url, const EnvSnapshot& env) {
    const std::string manual = ".\n\nURL for manual access:\n  " + url;
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return {"open_file: refusing to open `" + url + "`: only http:// and https:// URLs are opened", true};
    const Desktop desktop = is_remote_or_ci(env);
    const auto program = opener_program(desktop);
    if (!program) {
        const std::string reason =
            desktop.kind == DesktopKind::Refused ? desktop.reason : "no browser opener on this desktop";
        return {"open_file: cannot open URL in GUI: " + reason + manual, true};
    }
    // Success means only that the launch reported no error; whether a page appeared is not
    // checked.
    auto launched = platform::launch_detached(std::string(*program), url, env);
    if (!launched)
        return {"open_file: failed to launch `" + std::string(opener_name(desktop)) +
                    "` to open URL: " + launched.error().message() + manual,
                true};
    return {"Opened URL `" + url + "` via `" + std::string(opener_name(desktop)) + "`.", false};
}

}  // namespace quorvel::capabilities::world
