// The tool middlewares a coding runtime built, by name, and the names other rows mount.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kernel/tool_middleware.hpp"

namespace quorvel::coding::host_rows {

// Shared by every `kernel-middleware` row of one tree; a plain lock, so readers always read through.
class MiddlewareRegistry {
public:
    // Replaces a middleware of the same name.
    void insert(std::string name, kernel::MiddlewareHandle middleware);
    // A name served by a patched row: it gets no row of its own.
    void mark_mounted_elsewhere(std::string name);
    kernel::MiddlewareHandle find(const std::string& name) const;
    // In name order, without the names mounted elsewhere.
    std::vector<std::string> row_names() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, kernel::MiddlewareHandle> middlewares_;
    std::set<std::string> mounted_elsewhere_;
};

}  // namespace quorvel::coding::host_rows
