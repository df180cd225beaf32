// The seam to the coding harness assembly: turning the runtime parts into a row tree ready to mount.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "capabilities/provider/provider.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/start_options.hpp"
#include "plexus/app.hpp"

namespace quorvel::coding::host_rows {
class ProviderTable;
}

namespace quorvel::coding::on_harness {

// What assembly hands to mounting: the configuration layers and the objects the host rows bind.
struct HostBindings;

// The front end's interface rows, if it hosts any in the coding tree.
class HostInterface {
public:
    virtual ~HostInterface() = default;
};

// Hosts nothing.
const HostInterface& no_host_interface();

class CodingHarnessAssembly {
public:
    virtual ~CodingHarnessAssembly() = default;

    virtual Result<std::shared_ptr<HostBindings>> assemble_coding_harness(const parts::RuntimeParts& parts,
                                                                          const runtime::RuntimeConfig& config,
                                                                          const runtime::StartOptions& options) = 0;
    // The resolved tree with its row registry, not mounted. Without a provider the tree is built
    // over a signed-out placeholder.
    virtual Result<plexus::App> mount_host_rows(std::shared_ptr<HostBindings> bindings, const HostInterface& host,
                                                std::shared_ptr<capabilities::provider::Provider> provider) = 0;
    // The entries a live tree should have for new bindings and provider, the provider registered
    // in the live tree's table (which then holds it alone). An assembly that cannot retune says so.
    virtual Result<std::vector<plexus::RowEntry>> retune_entries(
        const HostBindings& bindings, host_rows::ProviderTable& providers,
        std::shared_ptr<capabilities::provider::Provider> provider);
};

}  // namespace quorvel::coding::on_harness
