// Sources of providers for delegated work: none (the delegating tool uses the conversation's own
// provider), one tier's model, or the model resolver that builds any model a tool names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capabilities/provider/provider.hpp"
#include "config/model_resolution.hpp"

namespace quorvel::config {
struct Config;
}

namespace quorvel::coding::subagent_tiers {

// The runtime's shared provider factory: a provider for one resolved model, or why not.
using ProviderBuild = std::function<Result<capabilities::provider::ProviderPtr>(const config::ResolvedModel&)>;
using SharedProviderBuild = std::shared_ptr<const ProviderBuild>;

class DelegateProvider {
public:
    virtual ~DelegateProvider() = default;
    // A provider for the selector (tier sources ignore it), or null for "nothing": the delegating
    // tool then uses the conversation's provider.
    virtual Result<capabilities::provider::ProviderPtr> provide(std::string_view selector) const = 0;
    // True for the source that never yields a provider.
    virtual bool is_none() const { return false; }
};
using DelegateSource = std::shared_ptr<const DelegateProvider>;

DelegateSource none_source();

// Holds the settings of one resolved model; nothing is built until the source is asked.
class TierSource final : public DelegateProvider {
public:
    TierSource(config::ResolvedModel model, SharedProviderBuild build);
    Result<capabilities::provider::ProviderPtr> provide(std::string_view selector) const override;
    const config::ResolvedModel& model() const { return model_; }

private:
    config::ResolvedModel model_;
    SharedProviderBuild build_;
};

// Resolves a model selector against its own copy of the configuration.
class ModelResolver final : public DelegateProvider {
public:
    ModelResolver(std::shared_ptr<const config::Config> config, std::string active_model, SharedProviderBuild build);
    Result<capabilities::provider::ProviderPtr> provide(std::string_view selector) const override {
        return resolve_delegate(selector);
    }
    // The resolution error; null for the active model itself; else the factory's provider or error.
    Result<capabilities::provider::ProviderPtr> resolve_delegate(std::string_view selector) const;

private:
    std::shared_ptr<const config::Config> config_;
    std::string active_model_;
    SharedProviderBuild build_;
};

}  // namespace quorvel::coding::subagent_tiers
