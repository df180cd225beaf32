// Reading the process table from /proc, and finding the members of one process tree in it.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace quorvel::platform {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t session = 0;
    bool zombie = false;
    bool marked = false;  // its environment holds the tree marker asked for
};

// Every process /proc lists now. `marker` ("NAME=value") is looked up in each environment that
// can be read; a zombie's cannot.
std::vector<ProcessEntry> read_process_table(std::string_view marker);

// The tree's members: the leader while it is not reaped, its session while the leader's id cannot
// have been reused, every marked process, and all their descendants by parent id. Never `self`.
std::vector<pid_t> tree_members(const std::vector<ProcessEntry>& table, pid_t leader, bool leader_reaped,
                                pid_t self);

}  // namespace quorvel::platform
