// PlexusCore: the tables shared by every row of one product.
#pragma once

#include <memory>

#include "plexus/event_bus.hpp"
#include "plexus/fiber.hpp"
#include "plexus/realm.hpp"
#include "plexus/registry.hpp"
#include "plexus/service_table.hpp"

namespace quorvel::plexus {

struct PlexusCore {
    explicit PlexusCore(PluginRegistry registry);
    PlexusCore(const PlexusCore&) = delete;
    PlexusCore& operator=(const PlexusCore&) = delete;

    std::shared_ptr<RealmTree> realms;
    ServiceTable services;
    SeamNameTable seam_names;
    EventBus bus;
    const PluginRegistry registry;
    FiberTable fibers;
};

}  // namespace quorvel::plexus
