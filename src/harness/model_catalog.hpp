// The `models` seam: the host's model catalogue, the conversation's current selection, opening a
// selection to a back end, and the models a conversation may delegate to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/task.hpp"
#include "capabilities/provider/provider.hpp"

namespace quorvel::harness {

struct ModelEntry {
    std::string id;  // the selection id
    std::string display_name;
    std::string account;  // the group: models billed together
    std::optional<std::int64_t> rank;  // lower is weaker; none when the deployment does not say
    std::uint32_t context_window = 0;
    bool vision = false;
    std::vector<std::string> effort_levels;
    std::optional<std::string> note;
};

// A back end for a selection id, or why there is none.
using OpenedModel = std::variant<capabilities::provider::ProviderPtr, std::string>;
using ModelOpener = std::function<async::Task<OpenedModel>(std::string id)>;

struct ModelCatalog {
    std::vector<ModelEntry> entries;
    std::string current_model;  // empty: the conversation has no current selection
    ModelOpener open;           // empty: this catalogue cannot open a selection
};

namespace models {

// The current model's entry plus every entry of its group ranked not above it (when the current
// model has no rank, the unranked ones of its group), ranked ones first, weakest first, then by
// id. Empty when there is no current model or the catalogue does not hold it.
std::vector<ModelEntry> delegation_candidates(const ModelCatalog& catalog);

}  // namespace models

}  // namespace quorvel::harness
