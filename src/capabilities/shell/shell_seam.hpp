// The service of the `shell` seam: the command interpreter of the execution world.
#pragma once

#include <memory>
#include <utility>

#include "capabilities/shell/shell_backend.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {

// Holds the interpreter so the framework's seam table can carry it without knowing its interface.
class Shell {
public:
    explicit Shell(std::shared_ptr<const capabilities::shell::ShellBackend> backend) : backend_(std::move(backend)) {}
    const std::shared_ptr<const capabilities::shell::ShellBackend>& backend() const { return backend_; }

private:
    std::shared_ptr<const capabilities::shell::ShellBackend> backend_;
};

}  // namespace quorvel::plexus
