// The Ollama chat back end on the shared request skeleton.
#pragma once

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "capabilities/provider/http_client_holder.hpp"
#include "capabilities/provider/ollama/settings.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/request_skeleton.hpp"

namespace quorvel::capabilities::provider::ollama {

// Exposes one settings record through the Provider getters and declares the Ollama-specific hooks,
// the request body and the parser factory, that the request skeleton works with. Dialect is a
// private base, so outside callers see a Provider while the class itself can pass itself on as a
// Dialect. The getters read settings_ directly and need no request to have run before them.
class OllamaProvider final : public Provider, public BackendState, private Dialect {
public:
    OllamaProvider(Settings settings, std::shared_ptr<HttpClientHolder> client);

    // The view refers to text held in settings_, so it must not outlive the provider.
    std::string_view model() const override { return settings_.model; }
    std::uint32_t context_window() const override { return settings_.context_window; }
    bool supports_vision() const override { return settings_.supports_images; }
    // Returns a copy, so the caller may keep or change the list freely.
    std::vector<std::string> reasoning_effort_levels() const override { return settings_.reasoning_effort_levels; }
    void set_session_id(std::string_view id) override { session_id_.set(id); }

    async::Task<std::variant<EventStreamPtr, ProviderError>> request(const std::vector<kernel::Message>& messages,
                                                                       const std::vector<kernel::ToolDef>& tools,
                                                                       const RequestOptions& options) override;

private:
    nlohmann::ordered_json build_body(const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
                                      const RequestOptions& options) override;
    ParserFactory parser_factory(std::uint64_t request_id) override;
    RoundSettings round_settings() const;

    Settings settings_;
};

// A refused request: the status text with the body's `error` string, or the body itself.
ProviderError refused_request(std::uint16_t status, std::string_view redacted_body);

}  // namespace quorvel::capabilities::provider::ollama
