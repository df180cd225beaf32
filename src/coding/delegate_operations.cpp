// Model switches reaching the delegate slot, and metered subagent providers.
#include "coding/delegate_operations.hpp"

#include <utility>

#include "capabilities/coding/provider_factory.hpp"
#include "coding/telemetry/metered_provider.hpp"
#include "config/config.hpp"

namespace quorvel::coding {

// Turns model names into providers for delegated work and for subagents. Delegated work gets a
// binding, which holds a resolved model and a build call that the slot makes later; subagents get
// a factory that resolves, builds and wraps a provider during the call itself. Both use the shared
// build function. They differ on failure: rebinding leaves the slot as it was, while the subagent
// factory returns the error.
DelegateBindingFactory delegate_binding_factory(std::string runtime_name, subagent_tiers::SharedProviderBuild build) {
    return [runtime_name = std::move(runtime_name), build = std::move(build)](
               std::string model_name, const config::ResolvedModel& resolved) {
        DelegateBinding binding;
        binding.runtime_name = runtime_name;
        binding.model_name = std::move(model_name);
        // The slot builds with this resolved id but reports `model_name`, the name as asked.
        binding.model_id = resolved.model;
        binding.build = [build, resolved](const std::string& model) {
            // Works on a copy so one call's override does not leak into the next. Only the model
            // id changes; the protocol and base URL stay those of the resolved model.
            config::ResolvedModel wanted = resolved;
            if (!model.empty()) wanted.model = model;
            return (*build)(wanted);
        };
        return binding;
    };
}

void set_delegate_model(DelegatedWorkSlot& slot, std::string model_name) { slot.set_model(std::move(model_name)); }

void rebind_delegate(const DelegateConfigContext& context, DelegatedWorkSlot& slot, std::string_view model_name) {
    if (!context.config || !context.make_binding) return;
    Result<config::ResolvedModel> resolved = config::resolve_model(*context.config, model_name);
    if (!resolved) return;
    slot.rebind(context.make_binding(std::string(model_name), *resolved));
}

std::string telemetry_provider_kind(std::string_view protocol) {
    switch (capabilities::coding::provider_dialect(protocol)) {
        case capabilities::coding::ProviderDialect::messages: return "claude";
        case capabilities::coding::ProviderDialect::ollama: return "ollama";
        case capabilities::coding::ProviderDialect::responses: return "responses";
        // Shares the return below, which also answers for a value outside the listed cases.
        case capabilities::coding::ProviderDialect::chat: break;
    }
    return "openai";
}

SubagentProviderFactory subagent_provider_factory(SubagentFactoryInputs inputs) {
    // Copies of the returned std::function share this one constant set of inputs.
    auto shared = std::make_shared<const SubagentFactoryInputs>(std::move(inputs));
    return [shared](std::string_view model_name) -> Result<capabilities::provider::ProviderPtr> {
        if (!shared->config || !shared->build) return Error("no configuration to resolve subagent models against");
        Result<config::ResolvedModel> resolved = config::resolve_model(*shared->config, model_name);
        if (!resolved) return resolved.error();
        Result<capabilities::provider::ProviderPtr> built = (*shared->build)(*resolved);
        if (!built) return built.error();
        // A build can succeed and still hold a null pointer, so it is caught before the wrapper
        // takes it.
        if (!*built) return Error("the provider factory built no provider for `" + std::string(model_name) + "`");
        telemetry::MeteredProvider metered(std::move(*built), shared->telemetry,
                                           telemetry_provider_kind(resolved->protocol),
                                           resolved->base_url.value_or(""), resolved->model, shared->session_id);
        return capabilities::provider::ProviderPtr(metered.with_purpose("subagent"));
    };
}

}  // namespace quorvel::coding
