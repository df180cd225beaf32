// The front end's provider factory bound for the start sequence.
#include "coding/runtime/start_options.hpp"

#include "coding/runtime/runtime_provider.hpp"

namespace quorvel::coding::runtime {

ProviderBuilder provider_builder(std::shared_ptr<const capabilities::coding::ProviderFactory> factory) {
    return [factory = std::move(factory)](const RuntimeConfig& config) -> ProviderOutcome {
        return build_runtime_provider(*factory, config);
    };
}

}  // namespace quorvel::coding::runtime
