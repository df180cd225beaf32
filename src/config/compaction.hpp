// The [compaction] section: an optional prompt-token budget for automatic summarisation.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::config {

struct CompactionConfig {
    std::optional<std::uint32_t> token_limit;  // never 0 when set

    bool operator==(const CompactionConfig&) const = default;
};

}  // namespace quorvel::config
