// Small steps of list walks shared by rows: the next item of a bracketed list, the next item not
// excluded by index, and items up to the first marked one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::harness {

namespace text {
// Advances `cursor` over `pieces` to the next piece that is not empty after trimming white space
// and then every leading and trailing `"` and `'`; that piece so trimmed, or none at the end.
std::optional<std::string> next_list_item(std::span<const std::string_view> pieces, std::size_t& cursor);
}  // namespace text

namespace items {

// Advances `cursor` to the next item whose index is not in `excluded`, and answers a copy of it.
template <typename T>
std::optional<T> next_not_excluded(std::span<const T> list, std::size_t& cursor,
                                   std::span<const std::size_t> excluded) {
    while (cursor < list.size()) {
        const std::size_t index = cursor++;
        if (std::find(excluded.begin(), excluded.end(), index) == excluded.end()) return list[index];
    }
    return std::nullopt;
}

// Copies of the items in order, up to (not including) the first that `marked` picks.
template <typename T, typename Marked>
std::vector<T> take_until_marked(std::span<const T> list, Marked marked) {
    std::vector<T> taken;
    for (const T& item : list) {
        if (marked(item)) break;
        taken.push_back(item);
    }
    return taken;
}

}  // namespace items

}  // namespace quorvel::harness
