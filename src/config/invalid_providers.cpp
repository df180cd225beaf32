// Provider tables that the lenient load dropped, kept so a whole-file save writes them back.
#include "config/invalid_providers.hpp"

#include <algorithm>

#include "base/toml/writer.hpp"

namespace quorvel::config {

// Stores dropped provider tables in a vector that insert keeps sorted by name. The order makes the
// binary search in insert valid and lets equality compare two lists position by position, whatever
// order their entries were added in.
const toml::Value* InvalidProviders::find(std::string_view name) const {
    for (const auto& [key, value] : entries) {
        if (key == name) return &value;
    }
    return nullptr;
}

void InvalidProviders::insert(std::string name, toml::Value value) {
    // Finds the first entry not less than the name: "b" put into "a", "c" lands at index 1.
    // Changing `entries` directly without keeping the order would break this.
    auto at = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const auto& entry, const std::string& n) { return entry.first < n; });
    if (at != entries.end() && at->first == name) {
        at->second = std::move(value);
        return;
    }
    entries.emplace(at, std::move(name), std::move(value));
}

bool InvalidProviders::operator==(const InvalidProviders& other) const {
    if (entries.size() != other.entries.size()) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first != other.entries[i].first) return false;
        // Values are compared through their inline text, so differences that this form does not
        // show do not count.
        if (toml::format_inline(entries[i].second) != toml::format_inline(other.entries[i].second)) return false;
    }
    return true;
}

}  // namespace quorvel::config
