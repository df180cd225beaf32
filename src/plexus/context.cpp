// Context helpers: current context, fiber labels and cleanup registration.
#include "plexus/context.hpp"

#include "plexus/core.hpp"

namespace quorvel::plexus {

namespace {
thread_local const Context* current_context = nullptr;
}  // namespace

PlexusCore::PlexusCore(PluginRegistry registry)
    : realms(std::make_shared<RealmTree>()), bus(realms), registry(std::move(registry)) {}

namespace context {

std::optional<Context> current() {
    if (!current_context) return std::nullopt;
    return *current_context;
}

Context current_or(const Context& fallback) {
    return current_context ? *current_context : fallback;
}

std::string fiber_label(PlexusCore& core, FiberId fiber) {
    std::shared_ptr<Fiber> record = fiber::get(core.fibers, fiber);
    if (!record) return "<root>";
    if (record->name == record->detail) return record->name;
    return record->name + " (" + record->detail + ")";
}

LedgerTicket defer_to_fiber(PlexusCore& core, FiberId fiber, Cleanup cleanup) {
    if (std::shared_ptr<Fiber> record = fiber::get(core.fibers, fiber)) {
        auto ledger = record->ledger.lock();
        // A tear-down may have taken the ledger since the lookup; then the fiber is closing.
        if (!ledger->closed) {
            std::size_t index = ledger->slots.size();
            ledger->slots.push_back(std::move(cleanup));
            return LedgerTicket(record, index);
        }
    }
    // Nobody is left to run it later: a fill or subscription made late (by a task that outlived
    // its row) is undone now instead of staying behind for good.
    if (cleanup) cleanup();
    return LedgerTicket();
}

namespace detail {
CurrentGuard::CurrentGuard(const Context* ctx) : previous_(current_context) { current_context = ctx; }
CurrentGuard::~CurrentGuard() { current_context = previous_; }
}  // namespace detail

}  // namespace context

}  // namespace quorvel::plexus
