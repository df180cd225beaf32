// The desktop opener: paths checked and launched in place, URLs opened on a blocking thread.
#include "capabilities/world/opener.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/async/runtime.hpp"
#include "capabilities/tools/display_path.hpp"
#include "platform/desktop_open.hpp"

namespace quorvel::capabilities::world {

namespace detail {

std::string opener_manual_path(const std::string& shown) { return ".\n\nFile path for manual viewing:\n  " + shown; }

// Types a desktop hands to a runtime (Java, Wine, a Windows script host, an AppImage) rather than
// to a viewer, so they run without an exec bit.
constexpr std::string_view kOpenerProgramExtensions[] = {".jar", ".exe", ".msi", ".bat", ".cmd", ".com",
                                                         ".scr", ".ps1", ".vbs", ".appimage"};

// Launchers run code instead of showing a document: an executable file, a desktop entry whose
// Exec line the file manager would run, or a program type some runtime starts.
std::optional<std::string> opener_refusal(const std::filesystem::path& path, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".desktop") return "it is a .desktop launcher";
    if (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return "it is an executable file";
    for (std::string_view program : kOpenerProgramExtensions)
        if (extension == program) return "a " + extension + " file runs as a program";
    return std::nullopt;
}

}  // namespace detail

EnvSnapshot DesktopOpener::env() const { return env_ ? *env_ : process_env(); }

std::string DesktopOpener::describe() const {
    return "this machine's desktop via `" + std::string(opener_name(is_remote_or_ci(env()))) + "`";
}

OpenOutcome DesktopOpener::open_path(const std::filesystem::path& path) const {
    const std::string shown = tools::display_path(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {"open_file: file not found: " + shown, true};
    if (auto refused = detail::opener_refusal(path, info))
        return {"open_file: refusing to open " + shown + ": " + *refused + detail::opener_manual_path(shown), true};
    const EnvSnapshot environment = env();
    const Desktop desktop = is_remote_or_ci(environment);
    if (desktop.kind == DesktopKind::HarmonyOs)
        return {"open_file: cannot open a file in GUI on HarmonyOS PC from here — `aa` carries a URL to the device's "
                "browser, and the device ships no `xdg-open`" +
                    detail::opener_manual_path(shown),
                true};
    const auto program = opener_program(desktop);
    if (!program) return {"open_file: cannot open in GUI: " + desktop.reason + detail::opener_manual_path(shown), true};
    auto launched = platform::launch_detached(std::string(*program), path.string(), environment);
    if (!launched)
        return {"open_file: failed to launch `" + std::string(*program) + "`: " + launched.error().message() +
                    detail::opener_manual_path(shown),
                true};
    return {"Opened " + shown + " via `" + std::string(*program) + "`.", false};
}

async::Task<OpenOutcome> DesktopOpener::open(plexus::OpenTarget target) const {
    if (target.kind == plexus::OpenTarget::Kind::Path) co_return open_path(target.path);
    auto run = [url = std::move(target.url), environment = env()]() -> OpenOutcome {
        try {
            return open_url(url, environment);
        } catch (const std::exception& e) {
            return {std::string("URL opener failed: ") + e.what(), true};
        }
    };
    auto opened = co_await async::spawn_blocking(std::move(run));
    co_return opened;
}

}  // namespace quorvel::capabilities::world
