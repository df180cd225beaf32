// The Anthropic messages back end: its refusals, body, headers, refusal reading and parser.
#include "capabilities/provider/anthropic/anthropic_provider.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "capabilities/provider/anthropic/body.hpp"
#include "capabilities/provider/anthropic/errors.hpp"
#include "capabilities/provider/anthropic/stream_parser.hpp"
#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider::anthropic {

// Plugs one Messages API back end into the shared round runner. A request is first checked by
// dialect_refusal, so a refused option combination returns its error before run_round starts;
// otherwise run_round gets this object as the Dialect that supplies the body and the parser, with
// settings that supply the headers and status reading. The endpoint is taken from the settings
// before they are moved, and the label from the moved-in member, which must therefore stay
// declared before it.
AnthropicProvider::AnthropicProvider(Settings settings, std::shared_ptr<HttpClientHolder> client)
    : BackendState(std::move(client), messages_endpoint(settings.base_url)),
      settings_(std::move(settings)),
      label_(label_of(settings_)) {}

nlohmann::ordered_json AnthropicProvider::build_body(const std::vector<kernel::Message>& messages,
                                                     const std::vector<kernel::ToolDef>& tools,
                                                     const RequestOptions& options) {
    // Qualified because the unqualified name would find this member instead of the free function.
    return anthropic::build_body(settings_, messages, tools, options);
}

ParserFactory AnthropicProvider::parser_factory(std::uint64_t) {
    // The label is copied into the lambda, so the factory does not depend on this object's
    // lifetime.
    return [label = label_](const OpenResponse&) {
        return std::unique_ptr<DialectParser>(std::make_unique<StreamParser>(label));
    };
}

void decorate_headers(HeaderList& headers, const std::string& api_key) {
    std::erase_if(headers, [](const auto& h) {
        const std::string name = detail::ascii_lower(h.first);
        return name == "authorization" || name == "http-referer" || name == "x-title";
    });
    // Searched only after the erasure, which can invalidate iterators. Without a content type the
    // result is the end, so the key goes last.
    auto after_type = std::find_if(headers.begin(), headers.end(),
                                   [](const auto& h) { return detail::ascii_lower(h.first) == "content-type"; });
    if (after_type != headers.end()) ++after_type;
    if (!api_key.empty()) headers.insert(after_type, {"x-api-key", api_key});
    // Inserted last, because an insertion at the front could invalidate the position found above.
    headers.insert(headers.begin(), {"anthropic-version", std::string(kApiVersion)});
}

RoundSettings AnthropicProvider::round_settings() const {
    // The skeleton's bearer header is replaced by "x-api-key"; the key still joins the secrets
    // that messages and logs never show.
    RoundSettings s = common_round_settings(settings_, kLogTarget);
    // The key is captured by value, so the callback holds no reference to this object.
    s.decorate_headers = [key = settings_.api_key](HeaderList& headers) { decorate_headers(headers, key); };
    s.classify_status = [](std::uint16_t status, std::string_view body) -> std::optional<ProviderError> {
        return refused_request(status, body);
    };
    return s;
}

async::Task<std::variant<EventStreamPtr, ProviderError>> AnthropicProvider::request(
    const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
    const RequestOptions& options) {
    if (std::optional<ProviderError> refused = dialect_refusal(settings_, options)) co_return std::move(*refused);
    // A local of the coroutine, so it lives until the awaited round has ended.
    const RoundSettings settings = round_settings();
    co_return co_await run_round(*this, settings, messages, tools, options);
}

}  // namespace quorvel::capabilities::provider::anthropic
