// Builds the coding harness of a runtime: assembled, resolved against its row registry, and (with
// a provider) mounted and started.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "coding/on_harness/coding_harness.hpp"

namespace quorvel::coding::runtime {
class ConfigStringCell;
}
namespace quorvel::coding::host_rows {
class ProviderTable;
}

namespace quorvel::coding::on_harness {

// The first enabled entry, in configuration order, whose plugin is not registered fails with
// "entry `{id}` names plugin `{plugin}`, which is not in the registry".
Result<void> check_registered_entries(const plexus::App& app);

// Assembles the tree into `app` (no provider, no front-end rows) and checks its entries. The
// failure's message is the text the start reports. The assembly's start-up notices (such as
// held-back allow rules) are appended to `notices` when given.
Result<void> build_coding_app(CodingHarnessAssembly& assembly, const parts::RuntimeParts& parts,
                              const runtime::RuntimeConfig& config, const runtime::StartOptions& options,
                              plexus::App& app, std::vector<std::string>* notices = nullptr);

// With a provider: assembles and resolves the tree ("compose"), checks its entries, mounts it and
// requires the driver handle the `ui-handle` row provides ("app_start").
async::Task<Result<void>> compose_and_start_app(CodingHarnessAssembly& assembly, const parts::RuntimeParts& parts,
                                                const runtime::RuntimeConfig& config,
                                                const runtime::StartOptions& options,
                                                std::shared_ptr<capabilities::provider::Provider> provider,
                                                plexus::App& app, const Clock& clock,
                                                std::vector<std::string>* notices = nullptr,
                                                std::shared_ptr<host_rows::ProviderTable>* providers = nullptr);

// A started tree and the provider table a retune registers the next provider in.
struct ComposedApp {
    std::shared_ptr<plexus::App> app;
    std::shared_ptr<host_rows::ProviderTable> providers;
};

// A running runtime's new tree: the parts' delegation slots refilled from `provider` first, the
// handle's selection texts rewritten when `strings` is given, then as `compose_and_start_app`.
async::Task<Result<ComposedApp>> compose_runtime_app(CodingHarnessAssembly& assembly, parts::RuntimeParts& parts,
                                                     runtime::RuntimeConfig& config,
                                                     const runtime::StartOptions& options,
                                                     std::shared_ptr<capabilities::provider::Provider> provider,
                                                     const Clock& clock, runtime::ConfigStringCell* strings);

}  // namespace quorvel::coding::on_harness
