// Mounting the coding persona: configuration, model name, directory names, memory tool and
// offline state in; one prompt fragment out, withdrawn with the row's fiber.
#include "coding/persona/persona_row.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/toml/record.hpp"
#include "base/toml/value.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "coding/persona/persona_text.hpp"
#include "config/offline_state.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"

namespace quorvel::coding::persona {

namespace persona_row_detail {

// Composes the persona text once, when the row is mounted, and adds it to the system prompt. mount
// decodes the row's configuration, fills a PersonaInputs from it and from the services of the
// context's realm, and builds the text from that. Product directories are required, while a
// missing model service or toolbox only leaves its input at the default. The fragment holds a
// finished string, so a later change of model, tools or offline state does not alter it.
Result<runtime::PersonaConfig> read_config(const plexus::RowConfig& config) {
    if (config.empty()) return runtime::PersonaConfig{};
    // The table is dereferenced only after the empty case has returned a default configuration.
    auto json = toml::read_json(*config.table());
    if (!json) {
        return Error(ErrorKind::invalid_data,
                     "persona row config: " + plexus::row_config::reading_message(json.error()));
    }
    return runtime::decode_persona_config(*json);
}

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& row_config) {
    auto config = read_config(row_config);
    if (!config) co_return std::move(config).error();

    PersonaInputs inputs;
    // An empty model name counts as unset. The order is the configured name, then the one the
    // current backend reports, and with neither the input keeps its default.
    if (config->model && !config->model->empty()) {
        inputs.model = *config->model;
    } else if (auto llm = harness::service::lookup_llm(ctx.core(), ctx.realm()); llm && llm->backend()) {
        inputs.model = std::string(llm->backend()->model());
    }
    // Unlike the lookups around it, a failure here ends the mount, before any fragment has been
    // added.
    auto dirs = harness::service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    inputs.home_dir_name = (*dirs)->home_dir_name;
    inputs.project_dir_name = (*dirs)->project_dir_name;
    if (auto tools = harness::service::lookup_tools(ctx.core(), ctx.realm()))
        inputs.memory_tool = harness::seams::toolbox_find(*tools, "memory") != nullptr;
    inputs.product = config->product;
    inputs.provider = config->provider;
    inputs.offline = config::is_offline();
    // The note is filled only when offline; otherwise it stays at its default.
    if (inputs.offline) inputs.offline_note = config::offline_note();

    // The configuration goes in beside the built text, so it can still shape the final wording
    // after the inputs have been used.
    std::string text = final_persona_text(*config, build_persona_text(inputs));
    harness::system_prompt::add_fragment(ctx, std::string(kPersonaRowId), 0, std::move(text));
    co_return ok();
}

}  // namespace persona_row_detail

std::shared_ptr<plexus::Plugin> persona_row() {
    // `product-dirs` is the service mount cannot do without, while `tools` and `llm` are looked up
    // and may be absent. Keep these names in step with the calls in mount.
    return harness::policy::make_row({kPersonaRowId,
                                      "coding's own persona, in place of the harness's generic one",
                                      {"product-dirs"},
                                      {"system-prompt", "tools", "llm"},
                                      {}},
                                     [](plexus::Context ctx, const plexus::RowConfig& config) {
                                         return persona_row_detail::mount(std::move(ctx), config);
                                     });
}

}  // namespace quorvel::coding::persona
