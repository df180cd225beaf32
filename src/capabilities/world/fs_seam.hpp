// The service of the `fs` seam: a shared execution world.
#pragma once

#include <memory>
#include <utility>

#include "capabilities/world/world.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {

// Holds the world so the framework's seam table can carry it without knowing its interface.
class World {
public:
    explicit World(capabilities::world::WorldPtr backend) : backend_(std::move(backend)) {}
    const capabilities::world::WorldPtr& backend() const { return backend_; }

private:
    capabilities::world::WorldPtr backend_;
};

}  // namespace quorvel::plexus
