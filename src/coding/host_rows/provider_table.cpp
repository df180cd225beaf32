// Registration and lookup in a coding tree's provider table.
#include "coding/host_rows/provider_table.hpp"

#include <mutex>

namespace quorvel::coding::host_rows {

// Stores providers under names made from a counter; writers lock the map exclusively while lookups
// share the lock. The number is taken before the lock, and atomically, so names stay distinct even
// when two registrations race.
std::string ProviderTable::register_provider(capabilities::provider::ProviderPtr provider) {
    std::string name = "gen-" + std::to_string(counter_.fetch_add(1));
    std::unique_lock lock(mutex_);
    providers_[name] = std::move(provider);
    return name;
}

std::string ProviderTable::replace_all(capabilities::provider::ProviderPtr provider) {
    std::string name = "gen-" + std::to_string(counter_.fetch_add(1));
    std::unique_lock lock(mutex_);
    // The counter keeps running: after gen-0 the replacement is gen-1, and gen-0 then finds null.
    providers_.clear();
    providers_[name] = std::move(provider);
    return name;
}

capabilities::provider::ProviderPtr ProviderTable::find(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
}

}  // namespace quorvel::coding::host_rows
