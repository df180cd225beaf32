// Which recent tool results a request can send shorter: an older complete read that a newer complete
// read of the same file repeats, and the diff body of a successful edit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::context_maintenance {

inline constexpr std::string_view kSupersededMarker = "[Superseded by a newer complete read of the same file]";
inline constexpr std::size_t kWindowMessages = 12;
inline constexpr std::uint64_t kWindowTokens = 8000;
inline constexpr std::size_t kMinimumReadBytes = 55;

struct PlannedRewrite {
    std::size_t index = 0;  // into the planned message list
    std::string text;

    bool operator==(const PlannedRewrite&) const = default;
};

// Newest first; empty when nothing near the end of `messages` repeats or can lose its diff.
std::vector<PlannedRewrite> plan_rewrites(const std::vector<kernel::Message>& messages);

// The header line of a successful edit result followed by its diff ("Edited … (N replacements)"
// then "@@ …"); none for any other text.
std::optional<std::string_view> edit_header(std::string_view result);
// Whether a read result is a whole file: numbered lines 1, 2, 3 … each with a tab, none cut short.
bool complete_read(std::string_view result);

}  // namespace quorvel::coding::context_maintenance
