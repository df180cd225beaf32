// Runs the built `quorvel` executable with an explicit environment and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testing {

// Starts a program with posix_spawn, drains its two output pipes with poll until both have ended,
// and then collects its exit status. The status stays -1 when the pipes or the spawn fail. The
// first argument must be the path of the executable, since PATH is not searched.
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The variable is read at run time and wins over the build directory compiled in.
inline std::filesystem::path quorvel_binary() {
    const char* dir = std::getenv("QUORVEL_BINARY_DIR");
    return std::filesystem::path(dir ? dir : QUORVEL_BUILD_DIR) / "quorvel";
}

// `env` is the whole environment of the child; both output streams are read as they come, so
// that neither pipe can fill and stall the child.
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    ProcessResult result;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made on 1 and 2 lack
    // the flag and survive.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // A child that reads its input gets end of file at once and does not wait on a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Pointers are taken only after env_text is complete, because growing the vector would move
    // its strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[65536];
    // The parent's write ends are closed by now; while they were open, read could never report end
    // of file.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal follows the shell's convention: signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace quorvel::testing
