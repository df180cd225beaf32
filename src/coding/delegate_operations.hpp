// Operations on the runtime's delegate slot that follow model switches, and the factory that
// builds a metered provider for a subagent's model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "coding/delegated_model.hpp"
#include "coding/subagent_tiers/delegate_provider.hpp"
#include "coding/telemetry/telemetry_sink.hpp"

namespace quorvel::config {
struct Config;
}

namespace quorvel::coding {

// A binding for a model name as asked and the model it resolved to.
using DelegateBindingFactory =
    std::function<DelegateBinding(std::string model_name, const config::ResolvedModel& resolved)>;

// Bindings that build through the runtime's provider factory, for the slot's current model name.
DelegateBindingFactory delegate_binding_factory(std::string runtime_name, subagent_tiers::SharedProviderBuild build);

// What `rebind_delegate` resolves against.
struct DelegateConfigContext {
    std::shared_ptr<const config::Config> config;
    DelegateBindingFactory make_binding;
};

void set_delegate_model(DelegatedWorkSlot& slot, std::string model_name);

// A name that does not resolve changes nothing; otherwise the slot gets a new binding and the
// next delegated request builds a fresh provider.
void rebind_delegate(const DelegateConfigContext& context, DelegatedWorkSlot& slot, std::string_view model_name);

// The kind telemetry reports for a model's wire protocol: "claude", "ollama", "responses" or "openai".
std::string telemetry_provider_kind(std::string_view protocol);

using SubagentProviderFactory = std::function<Result<capabilities::provider::ProviderPtr>(std::string_view model)>;

struct SubagentFactoryInputs {
    std::shared_ptr<const config::Config> config;
    subagent_tiers::SharedProviderBuild build;
    telemetry::TelemetryHandle telemetry;
    std::optional<std::string> session_id;
};

// Resolves the name (its error returned as is), builds the provider and wraps it for telemetry
// labelled "subagent".
SubagentProviderFactory subagent_provider_factory(SubagentFactoryInputs inputs);

}  // namespace quorvel::coding
