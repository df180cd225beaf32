// Finding a working git for the plugin marketplaces.
#include "capabilities/plugin/git_probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/env.hpp"
#include "capabilities/shell/shell_environment.hpp"
#include "platform/process_tree.hpp"

namespace quorvel::capabilities::plugin {

namespace detail {

// Runs `program --version`, reading and dropping its output; true when it exits with 0.
bool git_answers_version(const std::string& program, const EnvSnapshot& env) {
    auto started = platform::ProcessTree::spawn({program, {"--version"}, shell::shell_child_environment(env, {}), {}});
    if (!started) return false;
    platform::ProcessTree probe = std::move(started).value();
    UniqueFd out = probe.take_stdout(), err = probe.take_stderr();
    // Both pipes are drained together, since a child blocked on a full pipe that nobody reads
    // would never exit.
    pollfd pipes[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(pipes, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& pipe : pipes) {
            // Tests for any event, not just POLLIN, because a closed pipe may report only a
            // hang-up.
            if (pipe.fd < 0 || pipe.revents == 0) continue;
            char buffer[4096];
            if (::read(pipe.fd, buffer, sizeof buffer) <= 0) {
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                // The UniqueFd still owns and closes the real one.
                pipe.fd = -1;
                --open_pipes;
            }
        }
    }
    auto exit = probe.wait();
    return exit && exit->code == 0;
}

}  // namespace detail

Result<std::string> probe_git_executable_in(const EnvSnapshot& env, std::span<const std::string_view> fallbacks) {
    if (detail::git_answers_version("git", env)) return std::string("git");
    // A file at the path is not enough: on macOS `/usr/bin/git` can be a stub that fails until the
    // developer tools are installed, so each candidate is run.
    for (std::string_view path : fallbacks) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        if (detail::git_answers_version(std::string(path), env)) return std::string(path);
    }
    return Error(ErrorKind::not_found,
                 "git is not installed or not on PATH. Quorvel requires git to manage plugin marketplaces. Please "
                 "install git (e.g. `xcode-select --install` on macOS, `sudo apt install git` on Ubuntu) and "
                 "restart Quorvel.");
}

Result<std::string> probe_git_executable() {
    static std::once_flag once;
    static std::optional<Result<std::string>> found;
    // Concurrent first callers wait here for one probe. A failure is kept as well, so a git
    // installed later is noticed only after a restart, as the error text tells the person. Once
    // set, `found` is not written again, so reading it needs no lock.
    std::call_once(once, [] { found.emplace(probe_git_executable_in(process_env(), kGitFallbackPaths)); });
    return *found;
}

}  // namespace quorvel::capabilities::plugin
