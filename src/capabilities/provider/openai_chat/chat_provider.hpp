// The chat-completions back end: request bodies, opening with retry, and the parsed event stream.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "capabilities/provider/http_client_holder.hpp"
#include "capabilities/provider/openai_chat/settings.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/request_skeleton.hpp"

namespace quorvel::capabilities::provider::openai_compat {

using provider::kEffortRejectedMessage;

// Holds the configuration and the cross-request state of one chat-completions back end, and offers
// it as a Provider. The getters answer from settings_, while request drives a round through the
// privately inherited Dialect hooks. The settings and history mode are set at construction; what
// is learned later lives in two atomic flags, which are shared by pointer so that parsers and
// round settings can hold them too.
class OpenAiCompatProvider final : public Provider, public BackendState, private Dialect {
public:
    // `history` is the mode in force: the configured one, or the default chosen for the model.
    OpenAiCompatProvider(Settings settings, std::shared_ptr<HttpClientHolder> client, reasoning::ReasoningHistory history);

    // The view points into settings_, so it is valid only while the provider exists.
    std::string_view model() const override { return settings_.model; }
    std::uint32_t context_window() const override { return settings_.context_window; }
    bool supports_vision() const override { return settings_.supports_vision; }
    std::vector<std::string> reasoning_effort_levels() const override { return settings_.reasoning_effort_levels; }
    void set_session_id(std::string_view id) override { session_id_.set(id); }

    async::Task<std::variant<EventStreamPtr, ProviderError>> request(const std::vector<kernel::Message>& messages,
                                                                       const std::vector<kernel::ToolDef>& tools,
                                                                       const RequestOptions& options) override;

    const Settings& settings() const { return settings_; }
    // Reads the flag as it is now; it may change between two calls while requests are running.
    bool reasoning_field_is_plain() const { return reasoning_field_is_plain_->load(); }
    bool effort_rejected() const { return effort_rejected_->load(); }

private:
    nlohmann::ordered_json build_body(const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
                                      const RequestOptions& options) override;
    void parameter_fields(const nlohmann::ordered_json& body, LogFields& fields) const override;
    ParserFactory parser_factory(std::uint64_t request_id) override;
    RoundSettings round_settings() const;

    Settings settings_;
    reasoning::ReasoningHistory history_;
    // False selects `reasoning_content` as the field name where the body preserves reasoning
    // history. Parsers hold a share of it, so the flag stays valid even if a stream outlives the
    // provider.
    std::shared_ptr<std::atomic<bool>> reasoning_field_is_plain_ = std::make_shared<std::atomic<bool>>(false);
    // Starts false for each provider and is handed to each round through round_settings, so the
    // rounds of one provider share one answer.
    std::shared_ptr<std::atomic<bool>> effort_rejected_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvel::capabilities::provider::openai_compat
