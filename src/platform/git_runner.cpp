// The one way the program runs git.
#include "platform/git_runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/unique_fd.hpp"

namespace quorvel::platform {

namespace detail {

// Reads both pipes until each reaches its end, so a child filling one never blocks on the other.
Result<void> drain_git_pipes(UniqueFd out_fd, UniqueFd err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[16384];
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno, "waiting for git's output");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    return {};
}

}  // namespace detail

std::vector<std::string> git_command_line(const GitCommand& command) {
    std::vector<std::string> line{"-c", "core.fsmonitor=false"};
    line.insert(line.end(), command.args.begin(), command.args.end());
    if (!command.operands.empty()) {
        line.emplace_back("--end-of-options");
        line.insert(line.end(), command.operands.begin(), command.operands.end());
    }
    return line;
}

EnvSnapshot git_environment(const EnvSnapshot& base) {
    EnvSnapshot::Overrides overrides;
    for (const auto& [name, value] : base.vars()) {
        if (std::string_view(name).starts_with("GIT_")) overrides.emplace(name, std::nullopt);
    }
    overrides.insert_or_assign("GIT_OPTIONAL_LOCKS", "0");
    overrides.insert_or_assign("GIT_TERMINAL_PROMPT", "0");
    return base.with(overrides);
}

Result<GitOutput> run_git(const GitCommand& command, const EnvSnapshot& base) {
    auto started = ProcessTree::spawn({"git", git_command_line(command), git_environment(base), command.cwd});
    if (!started) return std::move(started).error().context("starting git");
    ProcessTree git = std::move(started).value();
    GitOutput output;
    auto drained = detail::drain_git_pipes(git.take_stdout(), git.take_stderr(), output.out, output.err);
    if (!drained) return std::move(drained).error();
    auto exit = git.wait();
    if (!exit) return std::move(exit).error().context("waiting for git");
    output.exit = *exit;
    return output;
}

Result<GitOutput> run_git(const GitCommand& command) { return run_git(command, process_env()); }

}  // namespace quorvel::platform
