// The model back end that stands in while no provider is configured: the runtime can start and
// show its state, and every request fails at once.
#pragma once

#include <string_view>

#include "capabilities/provider/provider.hpp"

namespace quorvel::coding {

inline constexpr std::string_view kSignedOutName = "(signed out)";
inline constexpr std::string_view kSignedOutMessage = "signed out: no provider is configured";

class SignedOutProvider final : public capabilities::provider::Provider {
public:
    std::string_view name() const { return kSignedOutName; }

    std::string_view model() const override { return {}; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
        const capabilities::provider::RequestOptions& options) override;
};

}  // namespace quorvel::coding
