// A row's context that does not keep the framework alive.
#pragma once

#include <memory>
#include <optional>

#include "plexus/context.hpp"

namespace quorvel::harness {

// Services and handlers stored in the framework's own tables hold this, so the tables never own
// the core that owns them.
struct WeakContext {
    explicit WeakContext(const plexus::Context& ctx) : core(ctx.core_handle()), fiber(ctx.fiber()), realm(ctx.realm()) {}
    std::optional<plexus::Context> lock() const {
        if (auto alive = core.lock()) return plexus::Context(std::move(alive), fiber, realm);
        return std::nullopt;
    }
    std::weak_ptr<plexus::PlexusCore> core;
    plexus::FiberId fiber;
    plexus::RealmId realm;
};

}  // namespace quorvel::harness
