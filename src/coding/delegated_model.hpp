// The model delegated agents use: forwards to whichever provider is signed in for delegated work.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/provider/provider.hpp"

namespace quorvel::coding {

inline constexpr std::string_view kNoDelegatedModel = "no model is signed in for delegated work";

// The runtime's slot for the provider currently signed in for delegated work; replaced on
// sign-in changes.
class DelegatedWorkSlot {
public:
    // Null signs out.
    void replace(capabilities::provider::ProviderPtr provider);
    capabilities::provider::ProviderPtr current() const;

private:
    mutable std::shared_mutex mutex_;
    capabilities::provider::ProviderPtr provider_;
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
