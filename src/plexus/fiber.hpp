// Fibers: the lifetime of one mounted row, with the ledger of cleanups that undo what it registered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "plexus/ids.hpp"

namespace quorvel::plexus {

enum class FiberStatus : std::uint8_t { fresh = 0, started = 1, ended = 2 };

// An empty slot is a cleanup already taken out through its ticket.
using Cleanup = std::function<void()>;

struct Ledger {
    std::vector<Cleanup> slots;
    bool closed = false;  // set when tear-down took the slots; later cleanups run at once
};

struct Fiber {
    Fiber(std::string name, std::string detail, FiberId id, FiberId parent)
        : name(std::move(name)), detail(std::move(detail)), id(id), parent(parent) {}

    const std::string name;
    const std::string detail;
    const FiberId id;
    const FiberId parent;
    Guarded<Ledger> ledger{"fiber ledger poisoned"};
    Guarded<FiberStatus> status{"fiber status poisoned", FiberStatus::fresh};
};

struct FiberTable {
    FiberTable();
    std::atomic<FiberId> next{1};
    Guarded<std::map<FiberId, std::shared_ptr<Fiber>>> fibers{"fiber table poisoned"};
};

// What every registration returns: lets its cleanup run before the fiber ends. Dropping it
// does nothing.
class LedgerTicket {
public:
    LedgerTicket() = default;
    LedgerTicket(std::weak_ptr<Fiber> fiber, std::size_t index)
        : fiber_(std::move(fiber)), index_(index) {}

    std::size_t index() const { return index_; }
    std::shared_ptr<Fiber> fiber() const { return fiber_.lock(); }

private:
    friend void withdraw_ticket(const LedgerTicket& ticket);
    std::weak_ptr<Fiber> fiber_;
    std::size_t index_ = 0;
};

namespace fiber {

FiberId spawn(FiberTable& table, std::string name, std::string detail);
std::shared_ptr<Fiber> get(FiberTable& table, FiberId id);
void mark_started(Fiber& fiber);
FiberStatus status(Fiber& fiber);
// Runs the ticket's cleanup now, at most once over the ticket's life.
void withdraw_now(const LedgerTicket& ticket);
// Removes the fiber and runs its ledger newest first. The root fiber is never torn down.
void tear_down(FiberTable& table, FiberId id);

}  // namespace fiber

// Tickets kept by a holder; disposing of the list withdraws each ticket in list order.
class LedgerTickets {
public:
    LedgerTickets() = default;
    LedgerTickets(const LedgerTickets&) = delete;
    LedgerTickets& operator=(const LedgerTickets&) = delete;
    LedgerTickets(LedgerTickets&&) = default;
    LedgerTickets& operator=(LedgerTickets&& other) noexcept;
    ~LedgerTickets() { withdraw_all(); }

    void push(LedgerTicket ticket) { tickets_.push_back(std::move(ticket)); }
    std::size_t size() const { return tickets_.size(); }
    void withdraw_all();

private:
    std::vector<LedgerTicket> tickets_;
};

}  // namespace quorvel::plexus
