// `model-catalog`: the delegation notice in the system prompt and the models listing of
// `describe_self`, both read from the `models` seam.
#include "harness/plugins/model_catalog_row.hpp"

#include <string>
#include <utility>

#include "harness/model_catalog.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"

namespace quorvel::harness::model_catalog_row {

namespace model_catalog_detail {

plexus::Async<Result<void>> mount(plexus::Context ctx) {
    auto catalog = service::lookup_models(ctx.core(), ctx.realm());
    if (!catalog) co_return ok();
    // The listing is made when asked, from the mounting realm, so it follows logins and switches.
    // The registry lives in the framework, so the producer must not keep the framework alive.
    std::weak_ptr<plexus::PlexusCore> core = ctx.core_handle();
    operations::describe_with(ctx, DescriptionKind::Models, "model-catalog", 0,
                              [core, fiber = ctx.fiber(), realm = ctx.realm()](const plexus::Context&)
                                  -> std::optional<std::string> {
                                  auto alive = core.lock();
                                  if (!alive) return std::nullopt;
                                  return operations::models_notice(plexus::Context(std::move(alive), fiber, realm));
                              });
    // The notice is decided once: a catalogue that grows later does not bring it in.
    if (models::delegation_candidates(*catalog).size() >= 2)
        system_prompt::add_fragment(ctx, "model-catalog", 56, std::string(kFragment));
    co_return ok();
}

}  // namespace model_catalog_detail

std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row({"model-catalog", "tells the model that delegation can pick a model, and lists them when asked",
                             {"system-prompt"}, {"models", "operations"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                return model_catalog_detail::mount(std::move(ctx));
                            });
}

}  // namespace quorvel::harness::model_catalog_row
