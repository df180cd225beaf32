// Retuning a live coding tree onto a new configuration or provider: only the rows whose entry
// changed are withdrawn and mounted again, in the new tree's order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "coding/on_harness/coding_harness.hpp"

namespace quorvel::coding::on_harness {

// What a live tree is retuned with: the assembly that built it and the start it was built for.
struct LiveHarness {
    std::shared_ptr<plexus::App> app;
    std::shared_ptr<host_rows::ProviderTable> providers;
};

// Rows to withdraw (ids, live order) and to mount (new order) to turn `live` into `wanted`. A
// disabled entry is one that is not mounted.
struct RetunePlan {
    std::vector<std::string> withdraw;
    std::vector<plexus::RowEntry> mount;
};
RetunePlan plan_retune(const std::vector<plexus::RowEntry>& live, const std::vector<plexus::RowEntry>& wanted);

// Assembles the tree for `config` and `provider` and applies the difference to the live tree; the
// persona names `model_name`, else the provider's model. Rows withdrawn before a failed mount stay
// withdrawn; the error is the text the caller reports.
async::Task<Result<RetunePlan>> retune_live_harness(CodingHarnessAssembly& assembly, LiveHarness& harness,
                                                    const parts::RuntimeParts& parts,
                                                    const runtime::RuntimeConfig& config,
                                                    const runtime::StartOptions& options,
                                                    std::shared_ptr<capabilities::provider::Provider> provider,
                                                    std::optional<std::string> model_name = std::nullopt);

// The same onto the signed-out placeholder, whose model reads "(signed out)".
async::Task<Result<RetunePlan>> retune_signed_out(CodingHarnessAssembly& assembly, LiveHarness& harness,
                                                  const parts::RuntimeParts& parts,
                                                  const runtime::RuntimeConfig& config,
                                                  const runtime::StartOptions& options);

}  // namespace quorvel::coding::on_harness
