// Event bus subscription tables and realm visibility for dispatch.
#include "plexus/event.hpp"

#include <algorithm>

#include "plexus/core.hpp"
#include "plexus/realm.hpp"

namespace quorvel::plexus {

namespace event {

// Keeps an immutable handler list per event type and swaps in a new one on each change. Writers
// copy the current list under the write lock, while snapshot() hands out a shared pointer that a
// dispatch walks without any lock. A handler may therefore subscribe or unsubscribe during an
// emit, but that emit still uses the list it started with. defer_unsubscribe ties a subscription
// to its fiber's end.
std::uint64_t subscribe(EventBus& bus, TypeKey event, RealmId realm, Priority priority,
                        std::shared_ptr<void> handler, TypeKey kind) {
    std::uint64_t id = bus.next.fetch_add(1, std::memory_order_relaxed);
    HandlerRecord record{std::move(handler), kind, id, realm, id, priority};
    std::shared_ptr<const HandlerList> previous;  // dropped after the lock
    auto handlers = bus.handlers.write();
    auto& slot = (*handlers)[event];
    auto list = slot ? std::make_shared<HandlerList>(*slot) : std::make_shared<HandlerList>();
    list->push_back(std::move(record));
    if (list->size() > 1) {
        // High priority goes first, then the lower sequence: normal 1, high 2, normal 3 become 2,
        // 1, 3. Sequences are drawn before the lock is taken, so appending alone could leave
        // concurrent subscribers out of order.
        std::sort(list->begin(), list->end(), [](const HandlerRecord& a, const HandlerRecord& b) {
            if (a.priority != b.priority) return a.priority == Priority::high;
            return a.sequence < b.sequence;
        });
    }
    previous = std::exchange(slot, std::move(list));
    return id;
}

void unsubscribe(EventBus& bus, TypeKey event, std::uint64_t id) {
    // Declared before `handlers` because locals are destroyed in reverse order: the lock is
    // released first, then the old list.
    std::shared_ptr<const HandlerList> previous;  // handler objects die outside the lock
    auto handlers = bus.handlers.write();
    auto it = handlers->find(event);
    if (it == handlers->end() || !it->second) return;
    const HandlerList& current = *it->second;
    auto found = std::find_if(current.begin(), current.end(),
                              [id](const HandlerRecord& r) { return r.id == id; });
    // An unknown id leaves the list untouched; past this point the list has at least one record,
    // so size() - 1 cannot wrap.
    if (found == current.end()) return;
    auto list = std::make_shared<HandlerList>();
    list->reserve(current.size() - 1);
    for (const HandlerRecord& record : current)
        if (record.id != id) list->push_back(record);
    previous = std::exchange(it->second, std::move(list));
}

std::shared_ptr<const HandlerList> snapshot(EventBus& bus, TypeKey event) {
    auto handlers = bus.handlers.read();
    auto it = handlers->find(event);
    return it == handlers->end() ? nullptr : it->second;
}

LedgerTicket defer_unsubscribe(const Context& ctx, TypeKey event, std::uint64_t id) {
    // A strong pointer here would form a cycle, since the core owns the fiber table whose ledgers
    // hold this cleanup.
    std::weak_ptr<PlexusCore> weak = ctx.core_handle();
    return context::defer_to_fiber(ctx.core(), ctx.fiber(), [weak, event, id] {
        if (auto core = weak.lock()) unsubscribe(core->bus, event, id);
    });
}

}  // namespace event

}  // namespace quorvel::plexus
