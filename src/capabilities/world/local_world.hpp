// The world over the local filesystem, rooted at a directory.
#pragma once

#include <filesystem>

#include "capabilities/world/world.hpp"

namespace quorvel::capabilities::world {

class LocalWorld final : public World {
public:
    explicit LocalWorld(std::filesystem::path root);
    const std::filesystem::path& root() const override { return root_; }
    async::Task<Result<std::filesystem::path>> canonicalize(std::filesystem::path path) const override;

private:
    std::filesystem::path root_;
};

}  // namespace quorvel::capabilities::world
