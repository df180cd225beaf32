// The providers a coding tree was given, under generated names that the `llm-injected` row names.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "capabilities/provider/provider.hpp"

namespace quorvel::coding::host_rows {

class ProviderTable {
public:
    // Stores the provider under "gen-" and the next counter value, and answers that name.
    std::string register_provider(capabilities::provider::ProviderPtr provider);
    // As above, dropping every provider registered before.
    std::string replace_all(capabilities::provider::ProviderPtr provider);
    capabilities::provider::ProviderPtr find(const std::string& name) const;

private:
    std::atomic<std::uint64_t> counter_{0};
    mutable std::shared_mutex mutex_;
    std::map<std::string, capabilities::provider::ProviderPtr> providers_;
};

}  // namespace quorvel::coding::host_rows
