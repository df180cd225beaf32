// The event bus tables: per event type, the handler list ordered by priority then registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/rw_guarded.hpp"
#include "plexus/ids.hpp"

namespace quorvel::plexus {

struct RealmTree;

enum class Priority : std::uint8_t { normal = 0, high = 1 };

struct HandlerRecord {
    std::shared_ptr<void> handler;
    TypeKey kind;  // which handler interface `handler` boxes
    std::uint64_t id = 0;
    RealmId realm = kRootRealm;
    std::uint64_t sequence = 0;
    Priority priority = Priority::normal;
};

// Lists are replaced, never changed in place, so a dispatch iterates a snapshot it holds.
using HandlerList = std::vector<HandlerRecord>;

struct EventBus {
    explicit EventBus(std::shared_ptr<RealmTree> realms) : realms(std::move(realms)) {}
    std::shared_ptr<RealmTree> realms;
    RwGuarded<std::unordered_map<TypeKey, std::shared_ptr<const HandlerList>>> handlers{
        "event bus poisoned"};
    std::atomic<std::uint64_t> next{1};
};

}  // namespace quorvel::plexus
