// The delegation candidates of a model catalogue.
#include "harness/model_catalog.hpp"

#include <algorithm>

namespace quorvel::harness::models {

// Looks up the entry of the current selection, filters the rest of the catalogue against it and
// sorts what remains, so a non-empty answer holds the current model itself.
std::vector<ModelEntry> delegation_candidates(const ModelCatalog& catalog) {
    if (catalog.current_model.empty()) return {};
    const auto current = std::find_if(catalog.entries.begin(), catalog.entries.end(),
                                      [&](const ModelEntry& e) { return e.id == catalog.current_model; });
    if (current == catalog.entries.end()) return {};
    std::vector<ModelEntry> kept;
    for (auto it = catalog.entries.begin(); it != catalog.entries.end(); ++it) {
        if (it == current) {
            kept.push_back(*it);
            continue;
        }
        if (it->account != current->account) continue;
        // With the current model at rank 2, ranks 1 and 2 stay while rank 3 and unranked entries
        // go; with no current rank, only unranked ones stay.
        if (current->rank ? (it->rank && *it->rank <= *current->rank) : !it->rank) kept.push_back(*it);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const ModelEntry& a, const ModelEntry& b) {
        if (a.rank.has_value() != b.rank.has_value()) return a.rank.has_value();
        if (a.rank && *a.rank != *b.rank) return *a.rank < *b.rank;
        return a.id < b.id;
    });
    return kept;
}

}  // namespace quorvel::harness::models
