// Listing memory: one entry's listing line and one scope's listing under the command's filters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/memory/store.hpp"

namespace quorvel::capabilities::memory {

// "- content\n  ID: … · status=… · pinned=… · topic=… · …\n".
std::string format_entry_line(const MemoryEntry& entry);

struct ListFilters {
    std::optional<std::string> topic;
    std::optional<MemoryStatus> status;
    bool expired = false;
    std::optional<std::uint64_t> expiring_within_days;

    bool any() const { return topic || status || expired || expiring_within_days; }
    bool passes(const MemoryEntry& entry, Instant now) const;
};

struct NamedScope {
    std::string name;
    MemoryFile file;
};

struct ScopeListing {
    std::string name;
    std::filesystem::path path;
    std::string text;  // the kept entries' listing lines with a filter, else the whole file
    std::size_t total = 0;
    std::vector<MemoryEntry> kept;
};

// The listing of the next scope in `scopes` (only the one named `only`, when given), advancing
// past it; none when no scope is left.
std::optional<ScopeListing> list_scope(std::span<const NamedScope>& scopes, const std::optional<std::string>& only,
                                       const ListFilters& filters, Instant now);

}  // namespace quorvel::capabilities::memory
