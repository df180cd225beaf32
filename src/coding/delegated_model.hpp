// The model delegated agents use: forwards to whichever provider is signed in for delegated work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/provider/provider.hpp"

namespace quorvel::coding {

inline constexpr std::string_view kNoDelegatedModel = "no model is signed in for delegated work";

// What the delegate slot builds its provider from once a model switch bound it.
struct DelegateBinding {
    std::string runtime_name;  // copied from the runtime
    std::string model_name;    // as asked
    std::string model_id;      // the resolved model's identifier
    // A provider for the slot's current model name.
    std::function<Result<capabilities::provider::ProviderPtr>(const std::string& model)> build;
};

// The runtime's slot for the provider used for delegated work: either one signed in directly
// (replace) or one built on first use from a binding that follows model switches.
class DelegatedWorkSlot {
public:
    // Null signs out. The binding, if any, stays for the next rebuild.
    void replace(capabilities::provider::ProviderPtr provider);
    // The provider, built from the binding when none is held; null when there is neither or the
    // build failed.
    capabilities::provider::ProviderPtr current() const;
    // As `current`, with the build failure.
    Result<capabilities::provider::ProviderPtr> acquire() const;

    // The model name requests are made for. A provider built from a binding is dropped, so the next
    // request builds one for the new name; a signed-in provider is kept.
    void set_model(std::string model);
    std::string model_name() const;
    // Replaces the binding and discards the built provider; the model name becomes the binding's.
    void rebind(DelegateBinding binding);
    std::optional<std::string> bound_model() const;

private:
    mutable std::shared_mutex mutex_;
    mutable capabilities::provider::ProviderPtr provider_;
    std::optional<DelegateBinding> binding_;
    std::string model_;
};

// Owns no provider: every operation clones the slot's provider, uses it and lets it go. A
// request holds its provider until its stream is dropped, so a sign-in change never reaches a
// request already under way. With the slot empty it answers neutral values.
class DelegatedModel final : public capabilities::provider::Provider {
public:
    DelegatedModel(std::string name, std::shared_ptr<DelegatedWorkSlot> slot);

    const std::string& name() const { return name_; }

    // Empty when nobody is signed in.
    std::string_view model() const override;
    std::uint32_t context_window() const override;
    bool supports_vision() const override;
    std::vector<std::string> reasoning_effort_levels() const override;
    // The providers behind the slot belong to the runtime; delegated agents never bind them.
    void set_session_id(std::string_view) override {}
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
        const capabilities::provider::RequestOptions& options) override;

private:
    std::string name_;
    std::shared_ptr<DelegatedWorkSlot> slot_;
    // The model names handed out, kept so that the views stay valid after a provider is gone.
    mutable std::mutex names_mutex_;
    mutable std::set<std::string, std::less<>> names_;
};

}  // namespace quorvel::coding
