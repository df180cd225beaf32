// Planning and applying a live tree's retune.
#include "coding/on_harness/harness_retune.hpp"

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "base/async/runtime.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "base/toml/value.hpp"
#include "base/toml/writer.hpp"
#include "coding/on_harness/coding_assembly.hpp"
#include "coding/signed_out_provider.hpp"

namespace quorvel::coding::on_harness {

// Moves a running tree to a new configuration or provider by comparing row entries, leaving equal
// rows mounted. retune_live_harness assembles the wanted entries on a blocking thread, writes the
// model name into the persona row, plans the difference, then unmounts, replaces the app's entry
// list and mounts, in that order. retune_signed_out takes the same path with the placeholder
// provider. The retune_entries defined here only returns an error, which ends a retune before the
// live tree is touched.
Result<std::vector<plexus::RowEntry>> CodingHarnessAssembly::retune_entries(
    const HostBindings&, host_rows::ProviderTable&, std::shared_ptr<capabilities::provider::Provider>) {
    return Error(ErrorKind::other, "this harness assembly cannot retune a live tree");
}

namespace harness_retune_detail {

constexpr std::string_view kPersonaRow = "persona-quorvel";

// Tables are compared by content: a new assembly builds new ones.
bool same_entry(const plexus::RowEntry& a, const plexus::RowEntry& b) {
    if (a.id != b.id || a.plugin != b.plugin || a.disabled != b.disabled) return false;
    const toml::Value* left = a.config.table();
    const toml::Value* right = b.config.table();
    // With a table missing on either side, the entries are equal only if both are missing.
    if (!left || !right) return left == right;
    // A shared table is equal at once; otherwise the inline text of both is compared, so
    // separately built tables with the same text do not cause a remount.
    return left == right || toml::format_inline(*left) == toml::format_inline(*right);
}

// The persona names the model the tree runs on, so a new provider always reaches it.
void name_persona_model(std::vector<plexus::RowEntry>& entries, std::string_view model) {
    for (plexus::RowEntry& entry : entries) {
        if (entry.id != kPersonaRow) continue;
        const toml::Value* old = entry.config.table();
        // The table is copied because entries hold it as shared and const: another holder of the
        // old one must not see the new model. A row without a table starts from an empty one, and
        // its other keys are kept when it has one.
        toml::Value table = old && old->is_table() ? *old : toml::Value::make_inline_table();
        table.erase("model");
        table.insert("model", toml::Value::make_string(std::string(model)));
        entry.config = plexus::RowConfig(std::make_shared<const toml::Value>(std::move(table)));
    }
}

}  // namespace harness_retune_detail

// For example, live rows A, B and D are enabled and C is disabled; wanted has A unchanged, B with
// another table, C enabled and no D. The plan withdraws B and D and mounts B and C. A changed row
// is thus in both lists, and A in neither.
RetunePlan plan_retune(const std::vector<plexus::RowEntry>& live, const std::vector<plexus::RowEntry>& wanted) {
    // The keys are views into the ids of the two vectors, so neither may change while the maps are
    // in use. emplace keeps the first entry when an id occurs twice.
    std::map<std::string_view, const plexus::RowEntry*> by_id;
    for (const plexus::RowEntry& entry : wanted) by_id.emplace(entry.id, &entry);
    RetunePlan plan;
    std::map<std::string_view, const plexus::RowEntry*> live_by_id;
    for (const plexus::RowEntry& entry : live) {
        live_by_id.emplace(entry.id, &entry);
        if (entry.disabled) continue;
        auto found = by_id.find(entry.id);
        // A row that is enabled live but disabled in `wanted` differs in that flag, so it is
        // withdrawn here and skipped by the mount loop.
        if (found == by_id.end() || !harness_retune_detail::same_entry(*found->second, entry))
            plan.withdraw.push_back(entry.id);
    }
    for (const plexus::RowEntry& entry : wanted) {
        if (entry.disabled) continue;
        auto found = live_by_id.find(entry.id);
        if (found == live_by_id.end() || !harness_retune_detail::same_entry(*found->second, entry))
            plan.mount.push_back(entry);
    }
    return plan;
}

namespace harness_retune_detail {

// Everything but the provider is borrowed: the caller must keep the assembly, parts,
// configuration, options and provider table alive until the blocking work has finished.
struct RetuneJob {
    CodingHarnessAssembly* assembly;
    const parts::RuntimeParts* parts;
    const runtime::RuntimeConfig* config;
    const runtime::StartOptions* options;
    host_rows::ProviderTable* providers;
    std::shared_ptr<capabilities::provider::Provider> provider;
};

// Assembly reads settings files, so it runs off the runtime's threads. A throw from it is the
// retune's error: the blocking pool would rethrow it into the runtime task and end it.
async::Task<Result<std::vector<plexus::RowEntry>>> wanted_entries(RetuneJob job) {
    // The job is captured by copy, so the closure holds its own share of the provider while it
    // runs on another thread.
    auto work = [job]() -> Result<std::vector<plexus::RowEntry>> {
        try {
            auto bindings = job.assembly->assemble_coding_harness(*job.parts, *job.config, *job.options);
            if (!bindings) return std::move(bindings).error();
            return job.assembly->retune_entries(**bindings, *job.providers, job.provider);
        } catch (const std::exception& thrown) {
            return Error(std::string("assembling the retuned harness failed: ") + thrown.what());
        } catch (...) {
            return Error("assembling the retuned harness failed");
        }
    };
    co_return co_await async::spawn_blocking(work);
}

}  // namespace harness_retune_detail

async::Task<Result<RetunePlan>> retune_live_harness(CodingHarnessAssembly& assembly, LiveHarness& harness,
                                                    const parts::RuntimeParts& parts,
                                                    const runtime::RuntimeConfig& config,
                                                    const runtime::StartOptions& options,
                                                    std::shared_ptr<capabilities::provider::Provider> provider,
                                                    std::optional<std::string> model_name) {
    if (!harness.app || !harness.providers) co_return Error(ErrorKind::invalid_input, "no live harness to retune");
    if (!provider) co_return Error(ErrorKind::invalid_input, "no provider to retune onto");
    // The name is read before the provider is moved into the job below; afterwards the pointer
    // would be empty.
    const std::string model = model_name ? *model_name : std::string(provider->model());
    harness_retune_detail::RetuneJob job{&assembly, &parts, &config, &options, harness.providers.get(),
                                         std::move(provider)};
    auto wanted = co_await harness_retune_detail::wanted_entries(std::move(job));
    // Up to this point the live tree is unchanged, so an assembly failure leaves it running as it
    // was.
    if (!wanted) co_return std::move(wanted).error();
    // This must precede the planning: a new model name then shows up as a difference in the
    // persona row and gets it remounted.
    harness_retune_detail::name_persona_model(*wanted, model);
    RetunePlan plan = plan_retune(harness.app->entries, *wanted);
    // Withdrawing comes before mounting because a changed row returns under the same id.
    for (const std::string& id : plan.withdraw) harness.app->unmount(id);
    // The plan owns copies of its ids and entries, so it stays valid when both lists it was
    // computed from are replaced or moved.
    harness.app->entries = std::move(*wanted);
    auto mounted = co_await plexus::mount_rows(*harness.app, plan.mount);
    // The app as a whole is checked only once the mount succeeded, and an error from this check is
    // returned just like a mount error.
    if (mounted) mounted = plexus::plugin::unsatisfied_rows(*harness.app);
    if (!mounted) co_return std::move(mounted).error();
    co_return plan;
}

async::Task<Result<RetunePlan>> retune_signed_out(CodingHarnessAssembly& assembly, LiveHarness& harness,
                                                  const parts::RuntimeParts& parts,
                                                  const runtime::RuntimeConfig& config,
                                                  const runtime::StartOptions& options) {
    // The name is passed explicitly, so the placeholder provider is not asked for its model.
    co_return co_await retune_live_harness(assembly, harness, parts, config, options, signed_out_provider(),
                                           std::string(kSignedOutName));
}

}  // namespace quorvel::coding::on_harness
