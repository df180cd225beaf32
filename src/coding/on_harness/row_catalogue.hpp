// The row catalogue: every row a coding tree can name, registered in one fixed order.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/on_harness/host_layer.hpp"
#include "plexus/plugin.hpp"
#include "plexus/registry.hpp"

namespace quorvel::coding::on_harness {

struct CatalogueInputs {
    const HostRowBindings* host = nullptr;  // null: none of the host rows that need a binding
    std::shared_ptr<host_rows::ProviderTable> providers;  // the tree's, behind `llm-injected`
    bool with_models_host = false;  // a model catalogue was handed over
    Clock* clock = nullptr;         // the waits of the loop-policy rows; null: the system clock
};

// The generic rows, then the coding product's own rows, then the host rows each only with its
// binding; a row whose code does not exist yet is its stand-in.
std::vector<std::shared_ptr<plexus::Plugin>> coding_catalogue(const CatalogueInputs& inputs);

// Registers `coding_catalogue(inputs)` in its order; a name already registered ends the process.
void register_coding_rows(plexus::PluginRegistry& registry, const CatalogueInputs& inputs);

}  // namespace quorvel::coding::on_harness
