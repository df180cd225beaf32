// Turns a launch's options into a started coding runtime.
#include "cli/launch/launch_runtime.hpp"

namespace quorvel::cli {

std::string launch_provider_name(const coding::runtime::RuntimeSettings& settings) {
    if (settings.model && !settings.model->provider.empty()) return settings.model->provider;
    return settings.provider_type;
}

async::Task<Result<coding::runtime::StartedRuntime>> prepare_launch_runtime(LaunchRequest request) {
    (void)request;
    co_return Error("launching a runtime is not built yet");
}

}  // namespace quorvel::cli
