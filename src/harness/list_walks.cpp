// The next item of a comma-split list.
#include "harness/list_walks.hpp"

#include "base/text.hpp"

namespace quorvel::harness::text {

// Walks a split list one cleaned item per call. Pieces ` "a" `, `''` and `b` give `a`, then `b`,
// then none; white space inside the quotes stays, since trimming comes first.
std::optional<std::string> next_list_item(std::span<const std::string_view> pieces, std::size_t& cursor) {
    while (cursor < pieces.size()) {
        std::string_view piece = quorvel::text::trim(pieces[cursor++]);
        while (!piece.empty() && (piece.front() == '"' || piece.front() == '\'')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == '"' || piece.back() == '\'')) piece.remove_suffix(1);
        if (!piece.empty()) return std::string(piece);
    }
    return std::nullopt;
}

}  // namespace quorvel::harness::text
