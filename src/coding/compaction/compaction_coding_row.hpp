// The `compaction-coding` row: fills the `compaction` seam with the coding compactor and registers
// the pressure policy with the row's threshold and token limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "coding/compaction/coding_compactor.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::compaction {

struct CompactionCodingRow {
    std::optional<std::uint32_t> token_limit;
    float threshold = 0.75F;

    static constexpr std::string_view kName = "CompactionCodingRow";
    template <class F>
    static void fields(F& f) {
        f("token_limit", &CompactionCodingRow::token_limit);
        f("threshold", &CompactionCodingRow::threshold);
    }
};

inline constexpr std::string_view kZeroTokenLimit = "compaction token_limit must be positive or omitted";

// `model`: the runtime's conversation-model slot; null gives the row an empty one of its own.
std::shared_ptr<plexus::Plugin> compaction_coding_row(std::shared_ptr<ConversationModelSlot> model = nullptr,
                                                      Clock& clock = system_clock());

}  // namespace quorvel::coding::compaction
