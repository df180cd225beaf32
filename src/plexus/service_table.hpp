// The service table and the seam-name table of a core.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/rw_guarded.hpp"
#include "plexus/ids.hpp"

namespace quorvel::plexus {

struct ServiceKey {
    RealmId realm;
    TypeKey type;
    bool operator==(const ServiceKey&) const = default;
};

struct ServiceKeyHash {
    std::size_t operator()(const ServiceKey& key) const noexcept {
        return std::hash<TypeKey>{}(key.type) * 31u + std::hash<RealmId>{}(key.realm);
    }
};

struct ServiceEntry {
    std::string holder;
    std::string_view seam;
    std::shared_ptr<void> service;
    TypeKey service_type;  // the concrete type boxed in `service`, checked by lookups
    FiberId fiber = kRootFiber;
};

struct ServiceTable {
    RwGuarded<std::unordered_map<ServiceKey, ServiceEntry, ServiceKeyHash>> entries{
        "service table poisoned"};
};

struct SeamNameTable {
    RwGuarded<std::map<std::string, TypeKey, std::less<>>> names{"service name table poisoned"};
};

}  // namespace quorvel::plexus
