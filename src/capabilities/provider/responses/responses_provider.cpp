// The Responses back end: its body, its effort refusal and its parser on the shared skeleton.
#include "capabilities/provider/responses/responses_provider.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/responses/body.hpp"
#include "capabilities/provider/responses/stream_parser.hpp"

namespace quorvel::capabilities::provider::responses {

// Connects the Responses body builder and stream parser to the shared round. Each request fills
// fresh round settings from the stored ones and passes this object to run_round as the dialect,
// which calls back for the body, log fields, parser and refusal check. The base class is
// initialised before settings_, so the base URL is read before the settings are moved.
ResponsesProvider::ResponsesProvider(Settings settings, std::shared_ptr<HttpClientHolder> client)
    : BackendState(std::move(client), responses_endpoint(settings.base_url)), settings_(std::move(settings)) {}

nlohmann::ordered_json ResponsesProvider::build_body(const std::vector<kernel::Message>& messages,
                                                     const std::vector<kernel::ToolDef>& tools,
                                                     const RequestOptions& options) {
    // The namespace qualifier is needed: an unqualified name would find this member and hide the
    // four-argument free function.
    return responses::build_body(settings_, messages, tools, options);
}

void ResponsesProvider::parameter_fields(const nlohmann::ordered_json& body, LogFields& fields) const {
    // Reads the effort back from the finished body, so the log shows what was sent and not what
    // was asked for. The end check must come first because the iterator is dereferenced after it.
    auto effort = body.find("reasoning");
    fields.emplace_back("reasoning_effort", effort != body.end() && effort->contains("effort")
                                                ? (*effort)["effort"].get<std::string>()
                                                : std::string("omitted"));
}

// The lambda captures nothing, so the factory can outlive this provider. Each connection gets a
// new StreamParser with no slots or flags left from an earlier one.
ParserFactory ResponsesProvider::parser_factory(std::uint64_t) {
    return [](const OpenResponse&) { return std::unique_ptr<DialectParser>(std::make_unique<StreamParser>()); };
}

std::optional<ProviderError> ResponsesProvider::effort_refusal(const ProviderError& error,
                                                               const nlohmann::ordered_json& body) const {
    // Only a round that sent an effort can have had it refused: any other 400 that happens to
    // mention reasoning is reported as it is.
    if (!body.contains("reasoning") || error.http_status != 400) return std::nullopt;
    // Matching the bare word "reasoning" is wider than the default check, which works because the
    // body is already known to carry an effort.
    if (!detail::contains(detail::ascii_lower(error.message), "reasoning")) return std::nullopt;
    ProviderError e;
    e.http_status = 400;
    // Name lookup finds the constant of the responses namespace before the skeleton's constant of
    // the same name.
    e.message = std::string(kEffortRejectedMessage);
    return e;
}

async::Task<std::variant<EventStreamPtr, ProviderError>> ResponsesProvider::request(
    const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
    const RequestOptions& options) {
    // The settings live in this coroutine's frame while run_round holds a reference to them, so
    // the round must be awaited here and not returned as a task.
    RoundSettings settings = common_round_settings(settings_, kLogTarget);
    settings.gateway_auth = settings_.gateway_auth;
    // Shares the flag itself and not its value, so a refusal stored by run_round is seen by the
    // next request.
    settings.effort_rejected = effort_rejected_;
    co_return co_await run_round(*this, settings, messages, tools, options);
}

}  // namespace quorvel::capabilities::provider::responses
