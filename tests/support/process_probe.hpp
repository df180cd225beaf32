// Looking at real processes from tests: unique sleep command lines, pgrep, and zombie children.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "platform/proc_walk.hpp"
#include "platform/process_tree.hpp"

namespace quorvel::testing {

// Reads `fd` until `needle` arrives or the pipe ends.
inline std::string read_fd_until(int fd, std::string_view needle = {}) {
    std::string text;
    char buffer[4096];
    while (needle.empty() || text.find(needle) == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A sleep command line no other test run on this machine shares.
inline std::string sleeper(int seconds) {
    return "sleep " + std::to_string(seconds) + "." + std::to_string(::getpid());
}

// Ids of the processes pgrep lists for `args`.
inline std::vector<pid_t> pgrep_args(std::vector<std::string> args) {
    auto tree = platform::ProcessTree::spawn({"pgrep", std::move(args), process_env(), std::nullopt});
    if (!tree) throw std::runtime_error(tree.error().message());
    UniqueFd out = tree->take_stdout();
    const std::string text = read_fd_until(out.get());
    (void)tree->wait();
    std::vector<pid_t> pids;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        pids.push_back(std::stoi(text.substr(at, end - at)));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return pids;
}

// Ids of the processes whose whole command line is `command`.
inline std::vector<pid_t> pgrep(const std::string& command) { return pgrep_args({"-f", "^" + command + "$"}); }

// A background process may not have replaced its forked shell yet when the command says it
// started: waits (up to a generous bound, never a timing check) until `command` shows up.
inline std::vector<pid_t> pgrep_started(const std::string& command) {
    for (int tries = 0; tries < 500; ++tries) {
        std::vector<pid_t> pids = pgrep(command);
        if (!pids.empty()) return pids;
        ::usleep(20'000);
    }
    return {};
}

// Waits (bounded) until no process has the command line `command`; true when none is left.
inline bool pgrep_gone(const std::string& command) {
    for (int tries = 0; tries < 500; ++tries) {
        if (pgrep(command).empty()) return true;
        ::usleep(20'000);
    }
    return false;
}

inline bool has_zombie_children() {
    for (const auto& entry : platform::read_process_table({})) {
        if (entry.ppid == ::getpid() && entry.zombie) return true;
    }
    return false;
}

}  // namespace quorvel::testing
