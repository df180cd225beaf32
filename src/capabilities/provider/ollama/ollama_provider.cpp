// The Ollama chat back end: its body, its refusal reading and its line parser.
#include "capabilities/provider/ollama/ollama_provider.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/message_convert.hpp"
#include "capabilities/provider/ollama/body.hpp"
#include "capabilities/provider/ollama/stream_parser.hpp"

namespace quorvel::capabilities::provider::ollama {

// Fits the Ollama dialect into the shared request round. request passes this object and its round
// settings to run_round; build_body supplies the body, parser_factory makes a new StreamParser per
// call, and refused_request turns a refusal into a ProviderError. The constructor reads base_url
// for the endpoint before settings_ takes the settings over, an order that holds because bases are
// initialised before members.
OllamaProvider::OllamaProvider(Settings settings, std::shared_ptr<HttpClientHolder> client)
    : BackendState(std::move(client), api_chat_endpoint(settings.base_url)), settings_(std::move(settings)) {}

nlohmann::ordered_json OllamaProvider::build_body(const std::vector<kernel::Message>& messages,
                                                  const std::vector<kernel::ToolDef>& tools,
                                                  const RequestOptions& options) {
    return ollama::build_body(settings_, messages, tools, options);
}

ParserFactory OllamaProvider::parser_factory(std::uint64_t) {
    return [](const OpenResponse&) { return std::unique_ptr<DialectParser>(std::make_unique<StreamParser>()); };
}

ProviderError refused_request(std::uint16_t status, std::string_view redacted_body) {
    std::string text(redacted_body);
    // A body such as {"error":"model not found"} is cut down to its message; any other shape keeps
    // the whole body as the text.
    if (auto root = parse_peer_json(redacted_body); root && root->is_object())
        if (auto it = root->find("error"); it != root->end() && it->is_string()) text = it->get<std::string>();
    ProviderError e;
    e.message = retry::provider_error_text(status, openai_compat::truncate_error_text(text));
    e.http_status = status;
    e.retryable = retry::is_retryable_status(status);
    return e;
}

RoundSettings OllamaProvider::round_settings() const {
    RoundSettings s = common_round_settings(settings_, kLogTarget);
    s.classify_status = [](std::uint16_t status, std::string_view body) -> std::optional<ProviderError> {
        return refused_request(status, body);
    };
    return s;
}

async::Task<std::variant<EventStreamPtr, ProviderError>> OllamaProvider::request(
    const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
    const RequestOptions& options) {
    // A local of the coroutine, so it lives until run_round is done. The parameters are
    // references, so the caller must keep the messages, tools and options alive until the task
    // completes.
    const RoundSettings settings = round_settings();
    co_return co_await run_round(*this, settings, messages, tools, options);
}

}  // namespace quorvel::capabilities::provider::ollama
