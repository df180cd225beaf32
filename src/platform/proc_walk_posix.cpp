// Reading the process table from /proc, and finding the members of one process tree in it.
#include "platform/proc_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace detail {

// Empty when the process is gone: it may exit between listing /proc and reading its files, and
// a stream read would throw then.
std::string proc_read_all(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            if (n < 0) text.clear();
            break;
        }
    }
    ::close(fd);
    return text;
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."; comm may hold spaces and parens.
bool parse_proc_stat(const std::string& stat, ProcessEntry& entry) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char* p = stat.data() + close + 2;
    const char* end = stat.data() + stat.size();
    entry.zombie = *p == 'Z' || *p == 'X';
    p += 1;
    pid_t fields[3] = {};
    for (auto& field : fields) {
        while (p < end && *p == ' ') ++p;
        auto [next, ec] = std::from_chars(p, end, field);
        if (ec != std::errc{}) return false;
        p = next;
    }
    entry.ppid = fields[0];
    entry.session = fields[2];
    return true;
}

bool environ_holds(const std::string& environ, std::string_view marker) {
    std::string_view rest(environ);
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        if (rest.substr(0, nul) == marker) return true;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return false;
}

}  // namespace detail

std::vector<ProcessEntry> read_process_table(std::string_view marker) {
    std::vector<ProcessEntry> table;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        ProcessEntry entry;
        auto [ptr, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), entry.pid);
        if (parse_ec != std::errc{} || ptr != name.data() + name.size()) continue;
        if (!detail::parse_proc_stat(detail::proc_read_all(it->path() / "stat"), entry)) continue;
        if (!marker.empty() && !entry.zombie) {
            entry.marked = detail::environ_holds(detail::proc_read_all(it->path() / "environ"), marker);
        }
        table.push_back(entry);
    }
    return table;
}

std::vector<pid_t> tree_members(const std::vector<ProcessEntry>& table, pid_t leader, bool leader_reaped,
                                pid_t self) {
    std::set<pid_t> members;
    for (const auto& entry : table) {
        if (entry.pid == self) continue;
        const bool leader_alive = !leader_reaped && entry.pid == leader;
        // Once the leader is reaped its id may name another process: only the marker counts then.
        const bool in_session = !leader_reaped && entry.session == leader;
        if (leader_alive || in_session || entry.marked) members.insert(entry.pid);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : table) {
            if (entry.pid != self && members.count(entry.ppid) && members.insert(entry.pid).second) grew = true;
        }
    }
    return {members.begin(), members.end()};
}

}  // namespace quorvel::platform
