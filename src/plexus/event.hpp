// Event notifications: typed subscriptions owned by fibers, and synchronous emit in list order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "plexus/context.hpp"
#include "plexus/core.hpp"
#include "plexus/event_bus.hpp"
#include "plexus/fiber.hpp"
#include "plexus/ids.hpp"

namespace quorvel::plexus {

namespace event {

template <typename E>
using Notify = std::function<void(const E&)>;

// The untyped bus operations; `kind` names the handler interface boxed in `handler`.
std::uint64_t subscribe(EventBus& bus, TypeKey event, RealmId realm, Priority priority,
                        std::shared_ptr<void> handler, TypeKey kind);
void unsubscribe(EventBus& bus, TypeKey event, std::uint64_t id);
// The current handler list of an event type (null when it never had one).
std::shared_ptr<const HandlerList> snapshot(EventBus& bus, TypeKey event);
// Registers the cleanup that unsubscribes `id` when the context's fiber ends.
LedgerTicket defer_unsubscribe(const Context& ctx, TypeKey event, std::uint64_t id);

template <typename E>
LedgerTicket defer_unsubscribe(const Context& ctx, std::uint64_t id) {
    return defer_unsubscribe(ctx, type_key<E>(), id);
}

// Subscribes a notification handler of event type E for the context's fiber.
template <typename E>
LedgerTicket on(const Context& ctx, Notify<E> handler, Priority priority = Priority::normal) {
    std::uint64_t id = subscribe(ctx.core().bus, type_key<E>(), ctx.realm(), priority,
                                 std::make_shared<Notify<E>>(std::move(handler)), type_key<Notify<E>>());
    return defer_unsubscribe<E>(ctx, id);
}

// Calls every visible notification handler of E, in list order.
template <typename E>
void emit(EventBus& bus, RealmId realm, const E& payload) {
    std::shared_ptr<const HandlerList> list = snapshot(bus, type_key<E>());
    if (!list) return;
    RealmView view(*bus.realms, realm);
    for (const HandlerRecord& record : *list) {
        if (record.kind != type_key<Notify<E>>() || !view.sees(record.realm)) continue;
        (*static_cast<const Notify<E>*>(record.handler.get()))(payload);
    }
}

template <typename E>
void emit(const Context& ctx, const E& payload) {
    emit(ctx.core().bus, ctx.realm(), payload);
}

// The visible handlers of one kind, in list order, for dispatch shapes that await them.
template <typename H>
std::vector<std::shared_ptr<H>> collect(EventBus& bus, TypeKey event, RealmId realm) {
    std::vector<std::shared_ptr<H>> handlers;
    std::shared_ptr<const HandlerList> list = snapshot(bus, event);
    if (!list) return handlers;
    RealmView view(*bus.realms, realm);
    for (const HandlerRecord& record : *list)
        if (record.kind == type_key<H>() && view.sees(record.realm))
            handlers.push_back(std::static_pointer_cast<H>(record.handler));
    return handlers;
}

}  // namespace event

}  // namespace quorvel::plexus
