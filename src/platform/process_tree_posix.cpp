// A child process started in its own session, with every process it starts: wait, kill, release.
#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "platform/path_search.hpp"
#include "platform/proc_walk.hpp"

namespace quorvel::platform {

namespace detail {

void become_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

std::string new_tree_marker() {
    static std::atomic<unsigned long> counter = 0;
    std::random_device random;
    return std::string(process_tree_marker_name) + "=" + std::to_string(::getpid()) + "." +
           std::to_string(++counter) + "." + std::to_string(random()) + std::to_string(random());
}

ProcessExit exit_from_status(int status) {
    if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
    return {WEXITSTATUS(status), std::nullopt};
}

void reap_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The sessions this process started, and which of their leaders a ProcessTree still waits for.
// Processes of those sessions that outlive their parents are handed to us and must be reaped here.
struct TreeBook {
    std::mutex mutex;
    std::set<pid_t> sessions;
    std::set<pid_t> unreaped_leaders;
};

TreeBook& tree_book() {
    static TreeBook book;
    return book;
}

void forget_leader(pid_t leader) {
    std::lock_guard lock(tree_book().mutex);
    tree_book().unreaped_leaders.erase(leader);
}

struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attrs;
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attrs);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attrs);
    }
};

// True when some child of this process has exited and is not reaped yet; reaps nothing.
bool has_exited_child() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// The child gets C strings: a NUL byte would silently cut the text, so that the process would
// run something other than what was asked (and approved).
std::optional<std::string> spawn_text_with_nul(const SpawnSpec& spec) {
    const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (holds_nul(spec.program)) return "the program name";
    for (const auto& arg : spec.args)
        if (holds_nul(arg)) return "an argument";
    for (const auto& [name, value] : spec.env.vars())
        if (holds_nul(name) || holds_nul(value)) return "an environment variable";
    if (spec.cwd && holds_nul(spec.cwd->native())) return "the working folder";
    return std::nullopt;
}

}  // namespace detail

Result<ProcessTree> ProcessTree::spawn(const SpawnSpec& spec) {
    if (auto field = detail::spawn_text_with_nul(spec)) {
        return Error(ErrorKind::invalid_input, *field + " holds a NUL byte").context("failed to spawn " + spec.program.substr(0, spec.program.find('\0')));
    }
    detail::become_subreaper();
    std::string program = spec.program;
    if (program.find('/') == std::string::npos) {
        auto found = find_in_path(program, spec.env.get("PATH").value_or(""));
        if (!found) return Error(ErrorKind::not_found, "not found on PATH").context("failed to spawn " + program);
        program = found->string();
    }
    UniqueFd out_read, out_write, err_read, err_write;
    if (!spec.discard_output) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return errno_error(errno, "failed to spawn " + program);
        out_read = UniqueFd(out[0]);
        out_write = UniqueFd(out[1]);
        if (::pipe2(err, O_CLOEXEC) != 0) return errno_error(errno, "failed to spawn " + program);
        err_read = UniqueFd(err[0]);
        err_write = UniqueFd(err[1]);
    }

    UniqueFd in_read, in_write;
    if (spec.pipe_stdin) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return errno_error(errno, "failed to spawn " + program);
        in_read = UniqueFd(in[0]);
        in_write = UniqueFd(in[1]);
    }

    detail::SpawnAttrs s;
    if (spec.pipe_stdin) posix_spawn_file_actions_adddup2(&s.actions, in_read.get(), STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (spec.discard_output) {
        posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&s.actions, err_write.get(), STDERR_FILENO);
    }
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd->c_str());
    // Descriptors this process inherited without close-on-exec stay out too: a background process
    // holding one could keep whoever started the agent waiting for an end of file.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attrs, &defaults);
    posix_spawnattr_setsigmask(&s.attrs, &none);
    posix_spawnattr_setflags(&s.attrs, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string marker = detail::new_tree_marker();
    const auto equals = marker.find('=');
    EnvSnapshot env = spec.env.with({{marker.substr(0, equals), marker.substr(equals + 1)}});
    EnvBlock block(env);
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> args = spec.args;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attrs, argv.data(), block.envp());
    if (rc != 0) return errno_error(rc, "failed to spawn " + program);
    {
        std::lock_guard lock(detail::tree_book().mutex);
        detail::tree_book().sessions.insert(pid);
        detail::tree_book().unreaped_leaders.insert(pid);
    }
    // The leader is reaped only through this tree, so its id cannot be reused before the pidfd
    // is open; pidfds are close-on-exec.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    reap_orphaned_tree_processes();
    ProcessTree tree(pid, std::move(marker), std::move(out_read), std::move(err_read), std::move(exit_fd));
    tree.stdin_ = std::move(in_write);
    return tree;
}

ProcessTree::ProcessTree(pid_t leader, std::string marker, UniqueFd out, UniqueFd err, UniqueFd exit_fd)
    : leader_(leader),
      marker_(std::move(marker)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      exit_fd_(std::move(exit_fd)) {}

ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : leader_(std::exchange(other.leader_, 0)),
      marker_(std::move(other.marker_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      stdin_(std::move(other.stdin_)),
      exit_fd_(std::move(other.exit_fd_)),
      exit_(std::move(other.exit_)) {}

ProcessTree& ProcessTree::operator=(ProcessTree&& other) noexcept {
    if (this != &other) {
        if (leader_ != 0 && !exit_) kill();
        leader_ = std::exchange(other.leader_, 0);
        marker_ = std::move(other.marker_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        stdin_ = std::move(other.stdin_);
        exit_fd_ = std::move(other.exit_fd_);
        exit_ = std::move(other.exit_);
    }
    return *this;
}

ProcessTree::~ProcessTree() {
    if (leader_ != 0 && !exit_) kill();
}

Result<ProcessExit> ProcessTree::wait() {
    if (exit_) return *exit_;
    int status = 0;
    while (::waitpid(leader_, &status, 0) < 0) {
        if (errno != EINTR) return Error(std::string("waiting for the process: ") + std::strerror(errno));
    }
    exit_ = detail::exit_from_status(status);
    detail::forget_leader(leader_);
    reap_orphaned_tree_processes();
    return *exit_;
}

Result<std::optional<ProcessExit>> ProcessTree::try_wait() {
    if (exit_) return std::optional<ProcessExit>(*exit_);
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(leader_, &status, WNOHANG)) < 0) {
        if (errno != EINTR) return Error(std::string("waiting for the process: ") + std::strerror(errno));
    }
    if (got == 0) return std::optional<ProcessExit>();
    exit_ = detail::exit_from_status(status);
    detail::forget_leader(leader_);
    reap_orphaned_tree_processes();
    return std::optional<ProcessExit>(*exit_);
}

void ProcessTree::release() {
    if (leader_ != 0 && !exit_) detail::forget_leader(leader_);
    leader_ = 0;
}

ProcessExit ProcessTree::kill() {
    const bool leader_signalled = kill_members();
    if (!exit_) {
        int status = 0;
        while (::waitpid(leader_, &status, 0) < 0 && errno == EINTR) {
        }
        // A leader that had already exited keeps its own exit.
        exit_ = leader_signalled ? ProcessExit{1, std::nullopt} : detail::exit_from_status(status);
        detail::forget_leader(leader_);
    }
    reap_orphaned_tree_processes();
    return *exit_;
}

// Signals members until a walk finds none left, so that processes forked meanwhile end too. Only
// processes the walk finds are signalled: once the leader is reaped, its id may name a stranger.
bool ProcessTree::kill_members() {
    const pid_t self = ::getpid();
    std::set<pid_t> signalled;
    for (int round = 0; round < 50; ++round) {
        const auto table = read_process_table(marker_);
        const auto members = tree_members(table, leader_, /*leader_reaped=*/exit_.has_value(), self);
        bool any_alive = false;
        for (const auto& entry : table) {
            if (entry.zombie || !std::binary_search(members.begin(), members.end(), entry.pid)) continue;
            ::kill(entry.pid, SIGKILL);
            signalled.insert(entry.pid);
            any_alive = true;
        }
        if (!any_alive) break;
        ::usleep(1000);
    }
    // Members whose parents died with them were handed to this process: reap them.
    const bool leader_signalled = !exit_ && signalled.erase(leader_) > 0;
    for (int round = 0; round < 100 && !signalled.empty(); ++round) {
        std::set<pid_t> present;
        for (const auto& entry : read_process_table({})) {
            if (!signalled.count(entry.pid)) continue;
            if (entry.ppid == self) {
                detail::reap_child(entry.pid);
            } else {
                present.insert(entry.pid);  // its parent is still dying
            }
        }
        signalled = std::move(present);
        if (!signalled.empty()) ::usleep(1000);
    }
    return leader_signalled;
}

void reap_orphaned_tree_processes() {
    // The process table walk costs far more than a spawn: skip it while no child of this process
    // has exited, but still walk now and then so that ended sessions are forgotten.
    static std::atomic<unsigned> calls = 0;
    if (++calls % 64 != 0 && !detail::has_exited_child()) return;
    const pid_t self = ::getpid();
    const auto table = read_process_table({});
    std::lock_guard lock(detail::tree_book().mutex);
    auto& book = detail::tree_book();
    std::set<pid_t> live_sessions;
    for (const auto& entry : table) {
        live_sessions.insert(entry.session);
        if (entry.zombie && entry.ppid == self && book.sessions.count(entry.session) &&
            !book.unreaped_leaders.count(entry.pid)) {
            int status = 0;
            ::waitpid(entry.pid, &status, WNOHANG);
        }
    }
    std::erase_if(book.sessions, [&](pid_t session) {
        return !live_sessions.count(session) && !book.unreaped_leaders.count(session);
    });
}

}  // namespace quorvel::platform
