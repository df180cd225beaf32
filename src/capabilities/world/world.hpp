// The execution world's filesystem access, as the harness and its policy rows use it.
#pragma once

#include <filesystem>
#include <memory>

#include "base/async/task.hpp"
#include "base/result.hpp"

namespace quorvel::capabilities::world {

class World {
public:
    virtual ~World() = default;
    // The directory relative paths are taken from.
    virtual const std::filesystem::path& root() const = 0;
    // The canonical form of an existing path; a relative path is resolved from the root.
    virtual async::Task<Result<std::filesystem::path>> canonicalize(std::filesystem::path path) const = 0;
};
using WorldPtr = std::shared_ptr<World>;

}  // namespace quorvel::capabilities::world
