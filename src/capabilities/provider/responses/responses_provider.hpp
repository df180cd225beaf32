// The Responses back end on the shared request skeleton.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "capabilities/provider/http_client_holder.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/request_skeleton.hpp"
#include "capabilities/provider/responses/settings.hpp"

namespace quorvel::capabilities::provider::responses {

// Declares a provider that is its own dialect: callers use the Provider interface, while the body,
// parser and refusal hooks are private and reached through run_round. Settings are kept for the
// object's lifetime, and each request copies what it needs from them. One atomic flag, shared with
// the running rounds, remembers that the service refused the reasoning effort.
inline constexpr std::string_view kEffortRejectedMessage =
    "当前模型/网关不支持「强度」(reasoning) 设置，已为本会话自动禁用——请重新发送。"
    "(Provider rejected reasoning effort; auto-disabled for this session — resend to continue.)";

// Dialect is a private base, so only members can pass this object as a Dialect, as request does.
class ResponsesProvider final : public Provider, public BackendState, private Dialect {
public:
    ResponsesProvider(Settings settings, std::shared_ptr<HttpClientHolder> client);

    // The view points into settings_, so it must not be kept beyond the provider's lifetime.
    std::string_view model() const override { return settings_.model; }
    std::uint32_t context_window() const override { return settings_.context_window; }
    // Images go out when the settings accept them, yet the back end does not claim vision.
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return settings_.reasoning_effort_levels; }
    // Each request copies the id when it starts, so a change applies to later rounds and not to
    // one already running.
    void set_session_id(std::string_view id) override { session_id_.set(id); }

    async::Task<std::variant<EventStreamPtr, ProviderError>> request(const std::vector<kernel::Message>& messages,
                                                                       const std::vector<kernel::ToolDef>& tools,
                                                                       const RequestOptions& options) override;

    // Becomes true after the first recognised refusal, and nothing in this class sets it back.
    bool effort_rejected() const { return effort_rejected_->load(); }

private:
    nlohmann::ordered_json build_body(const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
                                      const RequestOptions& options) override;
    void parameter_fields(const nlohmann::ordered_json& body, LogFields& fields) const override;
    ParserFactory parser_factory(std::uint64_t request_id) override;
    std::optional<ProviderError> effort_refusal(const ProviderError& error, const nlohmann::ordered_json& body) const override;

    Settings settings_;
    // Created with the object and so not null, which turns on the refusal handling in run_round.
    // Shared ownership keeps the flag alive for round settings that hold a copy of the pointer.
    std::shared_ptr<std::atomic<bool>> effort_rejected_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvel::capabilities::provider::responses
