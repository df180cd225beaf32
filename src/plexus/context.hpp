// Context: the copyable handle a row acts through (core, fiber, realm), and the per-task current context.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "plexus/fiber.hpp"
#include "plexus/ids.hpp"

namespace quorvel::plexus {

struct PlexusCore;

class Context {
public:
    Context(std::shared_ptr<PlexusCore> core, FiberId fiber, RealmId realm)
        : core_(std::move(core)), fiber_(fiber), realm_(realm) {}

    PlexusCore& core() const { return *core_; }
    const std::shared_ptr<PlexusCore>& core_handle() const { return core_; }
    FiberId fiber() const { return fiber_; }
    RealmId realm() const { return realm_; }

    // The same core and realm, acting for another fiber.
    Context with_fiber(FiberId fiber) const { return Context(core_, fiber, realm_); }

private:
    std::shared_ptr<PlexusCore> core_;
    FiberId fiber_;
    RealmId realm_;
};

namespace context {

// The context installed by the innermost enclosing `scope` of the running task (plexus/scope.hpp).
std::optional<Context> current();
Context current_or(const Context& fallback);

// "<root>" for unknown fibers; the name alone when name and detail agree; else "name (detail)".
std::string fiber_label(PlexusCore& core, FiberId fiber);

// Enters `cleanup` in the fiber's ledger. For a fiber that is gone or being torn down the cleanup
// runs at once (no framework lock held) and the returned ticket does nothing.
LedgerTicket defer_to_fiber(PlexusCore& core, FiberId fiber, Cleanup cleanup);

namespace detail {
// Installs `ctx` as the current context of this thread until destroyed; restores the previous one.
class CurrentGuard {
public:
    explicit CurrentGuard(const Context* ctx);
    ~CurrentGuard();
    CurrentGuard(const CurrentGuard&) = delete;
    CurrentGuard& operator=(const CurrentGuard&) = delete;

private:
    const Context* previous_;
};
}  // namespace detail

}  // namespace context

}  // namespace quorvel::plexus
