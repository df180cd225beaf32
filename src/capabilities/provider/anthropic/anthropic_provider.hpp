// The Anthropic messages back end (and its DeepSeek dialect) on the shared request skeleton.
#pragma once

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "capabilities/provider/anthropic/settings.hpp"
#include "capabilities/provider/http_client_holder.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/request_skeleton.hpp"

namespace quorvel::capabilities::provider::anthropic {

class AnthropicProvider final : public Provider, public BackendState, private Dialect {
public:
    AnthropicProvider(Settings settings, std::shared_ptr<HttpClientHolder> client);

    std::string_view model() const override { return settings_.model; }
    std::uint32_t context_window() const override { return settings_.context_window; }
    bool supports_vision() const override { return settings_.supports_images; }
    std::vector<std::string> reasoning_effort_levels() const override { return settings_.reasoning_effort_levels; }
    void set_session_id(std::string_view id) override { session_id_.set(id); }

    async::Task<std::variant<EventStreamPtr, ProviderError>> request(const std::vector<kernel::Message>& messages,
                                                                       const std::vector<kernel::ToolDef>& tools,
                                                                       const RequestOptions& options) override;

    const std::string& label() const { return label_; }

private:
    nlohmann::ordered_json build_body(const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
                                      const RequestOptions& options) override;
    ParserFactory parser_factory(std::uint64_t request_id) override;
    RoundSettings round_settings() const;

    Settings settings_;
    std::string label_;
};

// The back end's headers over the skeleton's: "anthropic-version" first, the key as "x-api-key"
// right after the content type, never an authorization header or attribution headers.
void decorate_headers(HeaderList& headers, const std::string& api_key);

}  // namespace quorvel::capabilities::provider::anthropic
