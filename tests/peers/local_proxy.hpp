// A real HTTP proxy (Debian's tinyproxy) started on a free loopback port for the duration of a test.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace quorvel::test_peers {

class LocalProxy {
public:
    // Starts tinyproxy; available() is false when it is not installed or did not come up.
    LocalProxy();
    ~LocalProxy();
    LocalProxy(const LocalProxy&) = delete;
    LocalProxy& operator=(const LocalProxy&) = delete;

    bool available() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The proxy's log, where it records the requests it forwarded.
    std::string log() const;

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string dir_;
};

// A loopback port that nothing listens on (bound, then released).
std::uint16_t unused_loopback_port();

}  // namespace quorvel::test_peers
