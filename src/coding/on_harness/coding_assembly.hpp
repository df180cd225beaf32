// Assembling the coding tree: configuration into host bindings, host bindings into a resolved App.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/result.hpp"
#include "coding/on_harness/coding_harness.hpp"
#include "coding/on_harness/host_bindings.hpp"

namespace quorvel::config {
struct PermissionsConfig;
}
namespace quorvel::coding::host_rows {
class ProviderTable;
}

namespace quorvel::coding::on_harness {

// Fills a tree's registry with the built-in row catalogue: the rows bound to the tree's
// registries and provider table, `models-host` only when a model catalogue was handed over.
using CatalogueRegistrar = std::function<void(plexus::PluginRegistry&, const HostBindings&,
                                              std::shared_ptr<host_rows::ProviderTable>, bool with_models_host)>;
// The whole host layer of a tree (the bindings' host patches at its end) for the model it runs.
using HostLayerBuilder = std::function<Layer(const HostBindings&, const std::string& model)>;

// Loads the permission settings, builds the persona, extra and tools-off layers and the
// registries, and gathers what the host rows bind. Fails only where the settings files fail.
Result<std::shared_ptr<HostBindings>> assemble_coding_harness(const CodingAgentConfig& config,
                                                              const config::PermissionsConfig& permissions,
                                                              const parts::RuntimeParts& parts,
                                                              const HarnessOptions& options);

struct MountInputs {
    std::shared_ptr<capabilities::provider::Provider> provider;  // required
    bool with_catalog = false;                                    // a model catalogue was handed over
    CatalogueRegistrar register_catalogue;
    HostLayerBuilder host_layer;  // none: the rows every tree has, then the bindings' host patches
    const EnvSnapshot* env = nullptr;  // for TEMP and TMP; none: the process's
    // The table the tree's `llm` row reads its provider from; none: a new one.
    std::shared_ptr<host_rows::ProviderTable> providers;
};

// The runtime patches layer: the fence, the product directories, the catalogue pair, the driver
// fuse off and `llm` served by the injected provider `provider_id`.
Layer runtime_patches(const HostBindings& bindings, bool with_catalog, const std::string& provider_id,
                      const EnvSnapshot& env);

// The tree's entries with `llm` served by `provider_id`: the embedded layers, the runtime patches,
// the host layer and the bindings' layers, stacked and resolved.
Result<std::vector<plexus::RowEntry>> tree_entries(const HostBindings& bindings, const MountInputs& inputs,
                                                   const std::string& provider_id);

// Stacks the embedded layers, the runtime patches, the host layer and the bindings' layers,
// resolves them and fills the App's registry (catalogue, then the bindings' extra rows).
Result<plexus::App> mount_host_rows(const HostBindings& bindings, const MountInputs& inputs);

// The assembly a runtime start uses.
class CodingAssembly final : public CodingHarnessAssembly {
public:
    CodingAssembly(HarnessOptions options, CatalogueRegistrar register_catalogue, HostLayerBuilder host_layer);

    Result<std::shared_ptr<HostBindings>> assemble_coding_harness(const parts::RuntimeParts& parts,
                                                                  const runtime::RuntimeConfig& config,
                                                                  const runtime::StartOptions& options) override;
    Result<plexus::App> mount_host_rows(std::shared_ptr<HostBindings> bindings, const HostInterface& host,
                                        std::shared_ptr<capabilities::provider::Provider> provider) override;
    Result<std::vector<plexus::RowEntry>> retune_entries(
        const HostBindings& bindings, host_rows::ProviderTable& providers,
        std::shared_ptr<capabilities::provider::Provider> provider) override;

private:
    HarnessOptions options_;
    CatalogueRegistrar register_catalogue_;
    HostLayerBuilder host_layer_;
};

// The built-in row catalogue bound to the bindings' registries and the tree's provider table.
CatalogueRegistrar builtin_catalogue();
// The host layer for the bindings' host rows.
HostLayerBuilder builtin_host_layer();

// The assembly a runtime start uses by default, with the built-in catalogue and host layer.
std::unique_ptr<CodingHarnessAssembly> coding_assembly(HarnessOptions options);

// The provider a signed-out tree is validated and mounted with: named "(signed out)", no model, a
// request that fails at once.
std::shared_ptr<capabilities::provider::Provider> signed_out_provider();

}  // namespace quorvel::coding::on_harness
