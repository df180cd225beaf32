// A provider wrapper for delegated work that records one `llm_chat` telemetry event for every
// request whose stream runs to its end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "capabilities/provider/provider.hpp"
#include "coding/telemetry/telemetry_sink.hpp"

namespace quorvel::coding::telemetry {

// Shared by every stream of a wrapper and never changed after creation; relabelling copies it.
struct DelegateContext {
    std::string model;
    std::string provider;  // the inner provider's kind, "openai", "claude", ...
    std::optional<std::string> provider_host;
    std::optional<std::string> purpose;  // "subagent", "code_review" or none
    TelemetryHandle telemetry;
    std::optional<std::string> session;  // the session id when it is a UUID

    TelemetryScope scope() const;
};

class MeteredProvider final : public capabilities::provider::Provider {
public:
    // No purpose yet; the provider host is derived from the kind and the base URL. A session id
    // that is not a UUID is left out of the context.
    MeteredProvider(capabilities::provider::ProviderPtr inner, TelemetryHandle telemetry, std::string_view kind,
                    std::string_view base_url, std::string model, std::optional<std::string_view> session_id,
                    const Clock& clock = system_clock());

    // A wrapper of the same inner provider whose context is a copy labelled with `purpose`.
    std::shared_ptr<MeteredProvider> with_purpose(std::string purpose) const;

    const DelegateContext& context() const { return *context_; }
    const capabilities::provider::ProviderPtr& inner() const { return inner_; }

    std::string_view model() const override { return inner_->model(); }
    std::uint32_t context_window() const override { return inner_->context_window(); }
    bool supports_vision() const override { return inner_->supports_vision(); }
    std::vector<std::string> reasoning_effort_levels() const override { return inner_->reasoning_effort_levels(); }
    void set_session_id(std::string_view id) override { inner_->set_session_id(id); }
    // A failed opening is returned unchanged and records nothing.
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
        const capabilities::provider::RequestOptions& options) override;

private:
    MeteredProvider(capabilities::provider::ProviderPtr inner, std::shared_ptr<const DelegateContext> context,
                    const Clock& clock);

    capabilities::provider::ProviderPtr inner_;
    std::shared_ptr<const DelegateContext> context_;
    const Clock* clock_;
};

}  // namespace quorvel::coding::telemetry
