// A child process started in its own session, with every process it starts: wait, kill, release.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::platform {

struct ProcessExit {
    std::optional<int> code;    // absent when a signal ended the process
    std::optional<int> signal;  // the signal that ended it

    bool operator==(const ProcessExit&) const = default;
};

struct SpawnSpec {
    // A path, or a bare name looked up on the absolute entries of the environment's PATH.
    std::string program;
    std::vector<std::string> args;
    // The child's whole environment; the spawner adds only its tree marker.
    EnvSnapshot env;
    std::optional<std::filesystem::path> cwd;
    // Standard output and error go to /dev/null and the tree offers no pipes: for a program that
    // may leave a long-lived process behind (a browser), which must not die writing to a closed pipe.
    bool discard_output = false;
    // Standard input comes from a pipe whose write end the caller takes with take_stdin().
    bool pipe_stdin = false;
};

// The child runs in a new session (its own process group, no controlling terminal) with standard
// input from /dev/null (or a pipe, when asked) and standard output and error on pipes. This process is a child subreaper,
// so descendants whose parents exit stay findable; members are found by a /proc walk.
//
// Dropping a tree whose leader was never waited for kills the whole tree; after a wait, processes
// the command left in the background live on.
class ProcessTree {
public:
    static Result<ProcessTree> spawn(const SpawnSpec& spec);

    ProcessTree(ProcessTree&& other) noexcept;
    ProcessTree& operator=(ProcessTree&& other) noexcept;
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;
    ~ProcessTree();

    pid_t pid() const { return leader_; }
    // A descriptor that polls readable once the leader has exited (a pidfd), for waiting on the
    // exit without a blocked thread; -1 when the kernel offers none. Owned by the tree.
    int exit_fd() const { return exit_fd_.get(); }
    // The read ends of the child's standard output and error; empty once taken.
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }
    // The write end of the child's standard input with `pipe_stdin`; empty otherwise or once taken.
    UniqueFd take_stdin() { return std::move(stdin_); }

    // Blocks until the leader exits and reaps it; later calls return the same exit.
    Result<ProcessExit> wait();
    // The exit when the leader has ended (reaping it), else nullopt; never blocks.
    Result<std::optional<ProcessExit>> try_wait();
    // Ends every member of the tree and reaps the leader. A leader that had not exited on its own
    // reports exit code 1; an exit already waited for stays as it was.
    ProcessExit kill();
    // Lets the tree run on unwatched, as a launcher that is never waited for: dropping the handle
    // kills nothing, and the leader's exit is reaped later by reap_orphaned_tree_processes.
    void release();

private:
    ProcessTree(pid_t leader, std::string marker, UniqueFd out, UniqueFd err, UniqueFd exit_fd);
    // Returns whether the leader, not yet reaped, was among the processes signalled.
    bool kill_members();

    pid_t leader_ = 0;
    std::string marker_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    UniqueFd stdin_;
    UniqueFd exit_fd_;
    std::optional<ProcessExit> exit_;
};

// Reaps processes of the sessions trees started that exited after being handed to this process
// (as child subreaper). Spawn, wait and kill call it; a long-lived caller may call it at any time.
void reap_orphaned_tree_processes();

// The environment variable, holding a value unique to each tree, that marks its processes.
inline constexpr std::string_view process_tree_marker_name = "QUORVEL_PROCESS_TREE";

}  // namespace quorvel::platform
