// Starts and stops tinyproxy for proxy tests.
#include "peers/local_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a real tinyproxy as a child process for the lifetime of one object. The constructor writes
// a configuration into a temporary directory, spawns the proxy and waits for its port to answer;
// the destructor stops it and removes the directory. A positive pid_ is the one sign of success,
// so callers check available() before using the port or the log.
extern char** environ;

namespace quorvel::test_peers {
namespace {

bool port_listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string find_tinyproxy() {
    for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

}  // namespace

// Port 0 makes the kernel choose a free port, which getsockname reads back. Another process may
// take it after the close, which is why the constructor retries with a new one.
std::uint16_t unused_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

LocalProxy::LocalProxy() {
    const std::string bin = find_tinyproxy();
    if (bin.empty()) return;
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/quorvel-proxy-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
        port_ = unused_loopback_port();
        const std::string conf = dir_ + "/tinyproxy.conf";
        {
            // The inner scope closes the stream, so the file is complete on disk before the proxy
            // reads it.
            std::ofstream out(conf);
            out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                << "LogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Connect\n"
                << "Allow 127.0.0.1\nConnectPort 443\nConnectPort " << port_ << "\n";
        }
        // The -d option keeps tinyproxy in the foreground, so the spawned pid is the proxy itself
        // and can be signalled and waited for.
        const char* argv[] = {bin.c_str(), "-d", "-c", conf.c_str(), nullptr};
        pid_t pid = -1;
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        if (posix_spawn(&pid, bin.c_str(), nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
        if (pid <= 0) return;
        // Up to 200 tries with 10 ms pauses give the proxy about two seconds to start.
        for (int i = 0; i < 200; ++i) {
            if (port_listening(port_)) {
                // Setting pid_ only now also ends the outer loop.
                pid_ = pid;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

LocalProxy::~LocalProxy() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The proxy has been reaped by this point, so it no longer writes its log into the directory
    // being removed.
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string LocalProxy::log() const {
    std::ifstream in(dir_ + "/tinyproxy.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace quorvel::test_peers
