// The one way the program runs git.
#include "platform/git_runner.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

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

// Writes all of `bytes`, then closes the pipe. SIGPIPE stays blocked on this thread, so a reader
// that went away shows as EPIPE instead of ending the program.
std::optional<Error> write_git_input(UniqueFd fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::optional<Error> failure;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno_error(errno, "writing git's input");
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failure) {
        const timespec none{0, 0};
        ::sigtimedwait(&pipe_only, nullptr, &none);
    }
    return failure;
}

Result<GitOutput> run_git_with(const GitCommand& command, const EnvSnapshot& env) {
    auto started = ProcessTree::spawn({"git", git_command_line(command), env, command.cwd});
    if (!started) return std::move(started).error().context("starting git");
    ProcessTree git = std::move(started).value();
    GitOutput output;
    auto drained = drain_git_pipes(git.take_stdout(), git.take_stderr(), output.out, output.err);
    if (!drained) return std::move(drained).error();
    auto exit = git.wait();
    if (!exit) return std::move(exit).error().context("waiting for git");
    output.exit = *exit;
    return output;
}

// Configuration entries that leave the named drivers without any program, carried in the
// environment so that no driver name is ever parsed as part of a `-c` argument.
EnvSnapshot::Overrides filter_driver_overrides(const std::vector<std::string>& drivers) {
    EnvSnapshot::Overrides overrides;
    std::size_t count = 0;
    auto add = [&](const std::string& key, const char* value) {
        overrides.emplace("GIT_CONFIG_KEY_" + std::to_string(count), key);
        overrides.emplace("GIT_CONFIG_VALUE_" + std::to_string(count), value);
        ++count;
    };
    for (const auto& driver : drivers) {
        for (const char* program : {"clean", "smudge", "process"}) add("filter." + driver + "." + program, "");
        add("filter." + driver + ".required", "false");
    }
    if (count > 0) overrides.emplace("GIT_CONFIG_COUNT", std::to_string(count));
    return overrides;
}

}  // namespace detail

std::vector<std::string> git_command_line(const GitCommand& command) {
    std::vector<std::string> line{"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "-c", "core.hooksPath=/dev/null"};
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
    // No transport at all: a partial clone's lazy fetch would start the repository's remote
    // (an ext:: command, its core.sshCommand), and a snapshot has no business on the network.
    overrides.insert_or_assign("GIT_ALLOW_PROTOCOL", "");
    return base.with(overrides);
}

std::vector<std::string> repository_filter_drivers(const std::filesystem::path& cwd, const EnvSnapshot& base) {
    // Entries come as "scope NUL name LF value NUL"; a driver's name may hold dots and any sign.
    auto listed = detail::run_git_with(
        {cwd, {"config", "--show-scope", "-z", "--get-regexp", "^filter\\."}, {}}, git_environment(base));
    std::vector<std::string> drivers;
    if (!listed || !listed->succeeded()) return drivers;
    const std::string_view out = listed->out;
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < out.size();) {
        auto end = out.find('\0', at);
        if (end == std::string_view::npos) end = out.size();
        fields.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    constexpr std::string_view kSection = "filter.";
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i] != "local" && fields[i] != "worktree") continue;
        const std::string_view key = fields[i + 1].substr(0, fields[i + 1].find('\n'));
        const auto last_dot = key.rfind('.');
        if (!key.starts_with(kSection) || last_dot == std::string_view::npos || last_dot <= kSection.size()) continue;
        std::string driver(key.substr(kSection.size(), last_dot - kSection.size()));
        if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
    }
    return drivers;
}

namespace {

// The subcommand after any global options such as `--literal-pathspecs` or `-C dir`.
std::string_view git_subcommand(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-c" || arg == "-C") {
            ++i;
            continue;
        }
        if (!arg.starts_with("-")) return arg;
    }
    return {};
}

// `status` and `diff` read tracked files from the working tree through their clean filters;
// `worktree add` checks files out through their smudge filters and `worktree remove` asks a
// `status` whether the checkout is clean.
bool reads_worktree_through_filters(const std::vector<std::string>& args) {
    const std::string_view subcommand = git_subcommand(args);
    return subcommand == "status" || subcommand == "diff" || subcommand == "worktree";
}

}  // namespace

Result<GitOutput> run_git(const GitCommand& command, const EnvSnapshot& base) {
    EnvSnapshot env = git_environment(base).with(command.env);
    if (reads_worktree_through_filters(command.args))
        env = env.with(detail::filter_driver_overrides(repository_filter_drivers(command.cwd, base)));
    return detail::run_git_with(command, env);
}

Result<GitOutput> run_git(const GitCommand& command) { return run_git(command, process_env()); }

Result<GitFedOutput> run_git_with_input(const GitCommand& command, const GitInput& input, const EnvSnapshot& base) {
    SpawnSpec spec{"git", git_command_line(command), git_environment(base).with(command.env), command.cwd};
    spec.pipe_stdin = true;
    auto started = ProcessTree::spawn(spec);
    if (!started) return std::move(started).error().context("starting git");
    ProcessTree git = std::move(started).value();
    GitFedOutput fed;
    std::thread writer;
    try {
        writer = std::thread([&fed, fd = git.take_stdin(), &input]() mutable {
            const std::string name = input.writer_name.substr(0, 15);
            ::pthread_setname_np(::pthread_self(), name.c_str());
            try {
                fed.write_error = detail::write_git_input(std::move(fd), input.bytes);
            } catch (...) {
                fed.writer_failed = true;
            }
        });
    } catch (const std::system_error& e) {
        git.kill();
        return Error(ErrorKind::other, std::string("starting git's input writer: ") + e.what());
    }
    auto drained = detail::drain_git_pipes(git.take_stdout(), git.take_stderr(), fed.output.out, fed.output.err);
    if (!drained) git.kill();
    writer.join();
    if (!drained) return std::move(drained).error();
    auto exit = git.wait();
    if (!exit) return std::move(exit).error().context("waiting for git");
    fed.output.exit = *exit;
    return fed;
}

}  // namespace quorvel::platform
