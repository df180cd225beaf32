// Fiber table operations: spawn, tear-down and early withdrawal of ledger slots.
#include "plexus/fiber.hpp"

#include <exception>
#include <utility>

namespace quorvel::plexus {

// Tracks fibers and runs the cleanups recorded in their ledgers. The root fiber is entered here as
// already started, and tear_down refuses to end it. A cleanup leaves its ledger either through
// tear_down or through its ticket; both take it out under the ledger lock and call it after
// release, so it runs once and may itself use the ledger.
FiberTable::FiberTable() {
    auto root = std::make_shared<Fiber>("<root>", "<root>", kRootFiber, kRootFiber);
    *root->status.lock() = FiberStatus::started;
    fibers.lock()->emplace(kRootFiber, std::move(root));
}

namespace fiber {

FiberId spawn(FiberTable& table, std::string name, std::string detail) {
    FiberId id = table.next.fetch_add(1, std::memory_order_relaxed);
    auto record = std::make_shared<Fiber>(std::move(name), std::move(detail), id, kRootFiber);
    table.fibers.lock()->insert_or_assign(id, std::move(record));
    return id;
}

// The returned pointer keeps the record alive after tear_down has erased it, so callers that add
// cleanups must check the ledger's `closed` flag.
std::shared_ptr<Fiber> get(FiberTable& table, FiberId id) {
    auto fibers = table.fibers.lock();
    auto it = fibers->find(id);
    return it == fibers->end() ? nullptr : it->second;
}

void mark_started(Fiber& fiber) { *fiber.status.lock() = FiberStatus::started; }

FiberStatus status(Fiber& fiber) { return *fiber.status.lock(); }

void withdraw_now(const LedgerTicket& ticket) { withdraw_ticket(ticket); }

void tear_down(FiberTable& table, FiberId id) {
    if (id == kRootFiber) return;

    // Ids are collected first because the recursive call locks the same table and erases from it.
    std::vector<FiberId> children;
    {
        auto fibers = table.fibers.lock();
        for (const auto& [child, record] : *fibers)
            if (record->parent == id && child != id) children.push_back(child);
    }
    for (FiberId child : children) tear_down(table, child);

    std::shared_ptr<Fiber> record;
    {
        auto fibers = table.fibers.lock();
        auto it = fibers->find(id);
        // A repeated or concurrent call for the same id stops here; only the caller that erased
        // the record goes on to its cleanups.
        if (it == fibers->end()) return;
        record = std::move(it->second);
        fibers->erase(it);
    }

    // Emptying and closing happen under one lock, so a late registration either lands in `taken`
    // or sees `closed` and runs at once.
    std::vector<Cleanup> taken;
    {
        auto ledger = record->ledger.lock();
        taken.swap(ledger->slots);
        ledger->closed = true;
    }
    // One cleanup that throws must not leave the others' fills and subscriptions behind: all
    // run, the fiber ends, and the first exception goes on afterwards.
    std::exception_ptr first_failure;
    // Later registrations are undone first: slots A, B, C run as C, B, A. Empty slots were
    // withdrawn earlier through their tickets.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (!*it) continue;
        try {
            (*it)();
        } catch (...) {
            if (!first_failure) first_failure = std::current_exception();
        }
    }

    *record->status.lock() = FiberStatus::ended;
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace fiber

// The slot is emptied rather than erased, so other tickets keep valid indexes: withdrawing 1 from
// A, B, C leaves C at 2. After a tear-down there are no slots, and the index check makes this do
// nothing.
void withdraw_ticket(const LedgerTicket& ticket) {
    std::shared_ptr<Fiber> record = ticket.fiber_.lock();
    if (!record) return;
    Cleanup cleanup;
    {
        auto ledger = record->ledger.lock();
        if (ticket.index_ < ledger->slots.size())
            cleanup = std::exchange(ledger->slots[ticket.index_], nullptr);
    }
    if (cleanup) cleanup();
}

LedgerTickets& LedgerTickets::operator=(LedgerTickets&& other) noexcept {
    // Without this check, self-assignment would withdraw the object's own tickets.
    if (this != &other) {
        withdraw_all();
        tickets_ = std::move(other.tickets_);
    }
    return *this;
}

void LedgerTickets::withdraw_all() {
    // Moved to a local first, so a cleanup that comes back to this object finds it empty. Tickets
    // are withdrawn in stored order, not in reverse as in tear_down.
    std::vector<LedgerTicket> tickets = std::move(tickets_);
    tickets_.clear();
    for (const auto& ticket : tickets) fiber::withdraw_now(ticket);
}

}  // namespace quorvel::plexus
