// The `models-host` row: the coding runtime's model catalogue in the `models` seam, with a
// provider for any model on offer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coding/subagent_tiers/subagent_model_state.hpp"
#include "harness/model_catalog.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::config {
struct Config;
}

namespace quorvel::coding::host_rows {

inline constexpr std::string_view kNoLlmProvider = "no provider is behind the `llm` seam";

struct ModelsHostBinding {
    std::shared_ptr<const config::Config> config;  // null: an empty catalogue
    std::string current_model;                     // the model the runtime was assembled with
    std::shared_ptr<subagent_tiers::SubagentModelState> state;  // null: a state with empty slots
};

// One offer per configured model, by id: a missing display name is the model name, a missing
// vision flag is guessed from the model name.
std::vector<harness::ModelEntry> model_offers(const config::Config& config);

// The `llm` seam's provider when `id` is the model it runs now, else one built through the
// subagent model state; failures are plain texts.
harness::OpenedModel provider_for(const ModelsHostBinding& binding, const plexus::Context& ctx, std::string_view id);

std::shared_ptr<plexus::Plugin> models_host_row(std::shared_ptr<const ModelsHostBinding> binding);

}  // namespace quorvel::coding::host_rows
