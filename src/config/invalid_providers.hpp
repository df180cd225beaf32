// Provider tables that the lenient load dropped, kept so a whole-file save writes them back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/toml/value.hpp"

namespace quorvel::config {

struct InvalidProviders {
    // Raw values by provider name, in ascending name order.
    std::vector<std::pair<std::string, toml::Value>> entries;

    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    const toml::Value* find(std::string_view name) const;
    // Keeps the name order; a name already present is replaced.
    void insert(std::string name, toml::Value value);

    // Same names with the same values (compared as written inline).
    bool operator==(const InvalidProviders& other) const;
};

}  // namespace quorvel::config
