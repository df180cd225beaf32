// The request skeleton shared by every dialect.
#include "capabilities/provider/request_skeleton.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/input_profile.hpp"
#include "capabilities/provider/latency.hpp"

namespace quorvel::capabilities::provider {
namespace {

// Carries one model round from conversation to event stream, and works the same for each dialect
// because the body and the parser come from virtual calls. run_round builds and serialises the
// body, starts the timing, packs an OpenRequest, awaits the opening, then hands the response to a
// wire stream. Failures come back as a ProviderError value in the result. The shared
// effort_rejected flag is read at the start of a round and set when a refusal is recognised, so a
// later round drops the effort. Effort refusals are by default 400 errors whose lowercased message
// contains "reasoning_effort" or "reasoningeffort".
bool names_reasoning_effort(const ProviderError& e) {
    if (e.http_status != 400) return false;
    const std::string lower = detail::ascii_lower(e.message);
    return detail::contains(lower, "reasoning_effort") || detail::contains(lower, "reasoningeffort");
}

void log_parameters(const Dialect& dialect, const RoundSettings& s, const nlohmann::ordered_json& body,
                    std::uint64_t request_id, std::size_t body_bytes, std::size_t messages, std::size_t tools) {
    LogFields fields = {
        {"span", "provider_request"},
        {"span.request_id", std::to_string(request_id)},
        {"span.process_id", std::to_string(::getpid())},
        {"request_id", std::to_string(request_id)},
        {"model", s.model},
    };
    // The dialect appends its own fields here, after the identifying ones and before the sizes, so
    // a record keeps one field order across dialects.
    dialect.parameter_fields(body, fields);
    fields.emplace_back("request_bytes", std::to_string(body_bytes));
    fields.emplace_back("messages", std::to_string(messages));
    fields.emplace_back("tools", std::to_string(tools));
    detail::log_record({detail::LogLevel::info, s.log_target, "provider request parameters", std::move(fields)});
}

// Copies the settings into a shared OpenRequest, so that opening and any later reopening do not
// depend on the caller's RoundSettings. The body is moved in, which leaves the caller's string
// unusable.
std::shared_ptr<OpenRequest> opening_of(const RoundSettings& s, std::string body, const RequestOptions& opts,
                                        std::uint64_t request_id) {
    auto open = std::make_shared<OpenRequest>();
    open->header_timeout = s.header_timeout;
    open->client = s.client;
    open->url = s.endpoint;
    open->body = std::move(body);
    open->gateway_auth = s.gateway_auth;
    open->api_key = s.api_key;
    open->session_id = s.session_id;
    // The policy depends on whether a recovery budget is present, so it is derived from the same
    // options that supply the budget on the next line.
    open->policy = effective_retry_policy(s.retry_policy, opts.recovery_budget.has_value());
    open->recovery_budget = opts.recovery_budget;
    open->caller_handles_rate_limit = opts.caller_handles_rate_limit;
    open->custom_headers = s.custom_headers;
    open->decorate_headers = s.decorate_headers;
    open->classify_status = s.classify_status;
    open->clock = s.clock;
    open->cancel = opts.cancel;
    open->env = s.env;
    open->request_id = request_id;
    return open;
}

EventStreamPtr stream_of(Dialect& dialect, const RoundSettings& s, OpenResponse response, const OpenRequest& open,
                         std::shared_ptr<latency::RequestTiming> timing) {
    WireStreamInputs in;
    in.response = std::move(response);
    in.reopen = open;
    in.timing = std::move(timing);
    in.limits = s.limits;
    // The id is read through in.timing because the timing parameter was moved from two lines
    // earlier and is now null.
    in.make_parser = dialect.parser_factory(in.timing->request_id());
    // A recovery budget limits the stream to one connection whatever the settings say. With
    // max_connections at 3, a round with a budget gets 1 and a round without one gets 3.
    in.max_connections = open.recovery_budget ? 1 : s.max_connections;
    in.log_target = s.log_target;
    return make_wire_stream(std::move(in));
}

}  // namespace

void Dialect::parameter_fields(const nlohmann::ordered_json&, LogFields&) const {}

std::optional<ProviderError> Dialect::effort_refusal(const ProviderError& error, const nlohmann::ordered_json&) const {
    if (!names_reasoning_effort(error)) return std::nullopt;
    ProviderError e;
    e.http_status = 400;
    e.message = std::string(kEffortRejectedMessage);
    return e;
}

async::Task<std::variant<EventStreamPtr, ProviderError>> run_round(Dialect& dialect, const RoundSettings& settings,
                                                                   const std::vector<kernel::Message>& messages,
                                                                   const std::vector<kernel::ToolDef>& tools,
                                                                   const RequestOptions& options) {
    // Taken once per round, since another round sharing the flag may set it while this one waits.
    // The snapshot tells the error path below whether this round's own options had the effort
    // removed.
    const bool effort_was_rejected = settings.effort_rejected && settings.effort_rejected->load();
    RequestOptions opts = options;
    if (effort_was_rejected) opts.reasoning_effort.reset();

    const nlohmann::ordered_json body = dialect.build_body(messages, tools, opts);
    input_profile::record(settings.wire_dump_dir, settings.model, body, settings.env ? *settings.env : process_env());

    auto serialized = serialize_request_body(settings.endpoint, body);
    // A body that cannot be serialised ends the round before a request id is taken, so no
    // parameter record is logged and nothing is opened.
    if (auto* err = std::get_if<ProviderError>(&serialized)) co_return *err;

    auto timing = std::make_shared<latency::RequestTiming>(
        latency::RequestTiming::start(latency::next_request_id(), settings.clock ? *settings.clock : system_clock()));
    timing->mark("request_start");
    // The size must be read before the string is moved into the OpenRequest below.
    const std::size_t body_bytes = std::get<std::string>(serialized).size();
    log_parameters(dialect, settings, body, timing->request_id(), body_bytes, messages.size(), tools.size());

    std::shared_ptr<OpenRequest> open =
        opening_of(settings, std::move(std::get<std::string>(serialized)), opts, timing->request_id());
    std::variant<OpenResponse, ProviderError> opened = co_await open_with_retry(*open);

    if (auto* err = std::get_if<ProviderError>(&opened)) {
        // A round that already went out without the effort cannot have it refused, so its error is
        // reported unchanged. A null flag skips the check too.
        if (settings.effort_rejected && !effort_was_rejected) {
            if (std::optional<ProviderError> refusal = dialect.effort_refusal(*err, body)) {
                // The flag is stored before returning, so the resend that the message asks for
                // builds its body without the effort.
                settings.effort_rejected->store(true);
                timing->record_open_error(*refusal);
                co_return std::move(*refusal);
            }
        }
        timing->record_open_error(*err);
        co_return *err;
    }
    timing->mark("response_headers");
    // The stream gets its own copy of the OpenRequest for reopening, because this coroutine's
    // objects end with the round while the stream lives on.
    EventStreamPtr stream = stream_of(dialect, settings, std::move(std::get<OpenResponse>(opened)), *open, timing);
    co_return std::move(stream);
}

}  // namespace quorvel::capabilities::provider
