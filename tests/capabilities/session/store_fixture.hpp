// Shared helpers of the session store tests: shell commands, a flock(1) peer holding a lock file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/temp_dir.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session::testing {

using quorvel::testing_support::read_file;
using quorvel::testing_support::TempDir;
using quorvel::testing_support::write_plain;

// Runs a shell command with the given arguments quoted; true when it exits 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The checked-in legacy-layout session (`legacy-fixture.*`).
inline std::filesystem::path legacy_fixture_dir() {
    return std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/capabilities/session/fixtures/legacy";
}

// The names of a folder's entries.
inline std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
}

// A valid metadata record of a native session.
inline SessionMeta native_meta(std::string id) {
    SessionMeta m;
    m.v = 1;
    m.id = std::move(id);
    m.name = "session-" + m.id;
    m.owner = StorageOwner::Native;
    m.working_dir = "/w";
    m.created_at = 1;
    m.updated_at = 1;
    return m;
}

// The store error variant an Error carries, or null.
template <typename V>
const V* store_error_as(const Error& error) {
    const SessionStoreError* e = store_error(error);
    return e ? e->as<V>() : nullptr;
}

// Another process holding `flock -x` on a file until release() (or destruction).
class FlockPeer {
public:
    explicit FlockPeer(const std::filesystem::path& lock) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execlp("flock", "flock", "-x", lock.c_str(), "sh", "-c", "echo held; exec cat >/dev/null",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        release_fd_ = in[1];
        char buf[5] = {};
        held_ = ::read(out[0], buf, sizeof buf) == 5;  // "held\n" once flock has the lock
        ::close(out[0]);
    }
    ~FlockPeer() { release(); }
    bool held() const { return held_; }
    void release() {
        if (release_fd_ >= 0) {
            ::close(release_fd_);
            release_fd_ = -1;
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool held_ = false;
};

}  // namespace quorvel::capabilities::session::testing
