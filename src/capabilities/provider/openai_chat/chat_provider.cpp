// The chat-completions back end's request: body, profile, serialisation, opening and the stream.
#include "capabilities/provider/openai_chat/chat_provider.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/input_profile.hpp"
#include "capabilities/provider/latency.hpp"
#include "capabilities/provider/openai_chat/chat_body.hpp"
#include "capabilities/provider/openai_chat/chat_stream.hpp"

namespace quorvel::capabilities::provider::openai_compat {
namespace {

using Json = nlohmann::ordered_json;

struct OpenCall {
    std::shared_ptr<OpenRequest> request;
    std::variant<OpenResponse, ProviderError> operator()() const { return open_with_retry(*request); }
};

std::string field_text(const Json& body, const char* key, const char* inner = nullptr) {
    auto it = body.find(key);
    if (it == body.end()) return "omitted";
    if (inner) {
        if (!it->is_object()) return "omitted";
        auto in = it->find(inner);
        if (in == it->end() || !in->is_string()) return "omitted";
        return in->get<std::string>();
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool names_reasoning_effort(const ProviderError& e) {
    if (e.http_status != 400) return false;
    const std::string lower = detail::ascii_lower(e.message);
    return detail::contains(lower, "reasoning_effort") || detail::contains(lower, "reasoningeffort");
}

}  // namespace

OpenAiCompatProvider::OpenAiCompatProvider(Settings settings, std::shared_ptr<HttpClientHolder> client,
                                           reasoning::ReasoningHistory history)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      history_(history),
      endpoint_(chat_endpoint(settings_.base_url)) {}

async::Task<std::variant<EventStreamPtr, ProviderError>> OpenAiCompatProvider::request(
    const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
    const RequestOptions& options) {
    const bool effort_was_rejected = effort_rejected_.load();
    RequestOptions opts = options;
    if (effort_was_rejected) opts.reasoning_effort.reset();

    BodyInputs inputs;
    inputs.model = settings_.model;
    inputs.supports_vision = settings_.supports_vision;
    inputs.supports_reasoning_effort = settings_.supports_reasoning_effort;
    inputs.max_tokens = settings_.max_tokens;
    inputs.thinking_type = settings_.thinking_type;
    inputs.thinking_keep = settings_.thinking_keep;
    inputs.history = history_;
    inputs.reasoning_field_is_plain = reasoning_field_is_plain_->load();
    const Json body = build_body(inputs, messages, tools, opts);

    input_profile::record(settings_.wire_dump_dir, settings_.model, body, env_ ? *env_ : process_env());

    auto serialized = serialize_request_body(endpoint_, body);
    if (auto* err = std::get_if<ProviderError>(&serialized)) co_return *err;

    auto timing = std::make_shared<latency::RequestTiming>(
        latency::RequestTiming::start(latency::next_request_id(), clock_ ? *clock_ : system_clock()));
    timing->mark("request_start");

    std::vector<std::pair<std::string, std::string>> fields = {
        {"span", "provider_request"},
        {"span.request_id", std::to_string(timing->request_id())},
        {"span.process_id", std::to_string(::getpid())},
        {"request_id", std::to_string(timing->request_id())},
        {"model", settings_.model},
        {"reasoning_effort", field_text(body, "reasoning_effort")},
        {"thinking_type", field_text(body, "thinking", "type")},
    };
    if (auto et = body.find("enable_thinking"); et != body.end() && et->is_boolean())
        fields.emplace_back("enable_thinking", et->get<bool>() ? "true" : "false");
    fields.emplace_back("request_bytes", std::to_string(std::get<std::string>(serialized).size()));
    fields.emplace_back("messages", std::to_string(messages.size()));
    fields.emplace_back("tools", std::to_string(tools.size()));
    detail::log_record({detail::LogLevel::info, std::string(detail::kTargetOpenAiCompat), "provider request parameters",
                        std::move(fields)});

    auto open = std::make_shared<OpenRequest>();
    open->header_timeout = settings_.header_timeout;
    open->client = client_;
    open->url = endpoint_;
    open->body = std::move(std::get<std::string>(serialized));
    open->gateway_auth = settings_.gateway_auth;
    open->api_key = settings_.api_key;
    open->session_id = std::string(session_id_.get());
    open->policy = effective_retry_policy(settings_.retry_policy, opts.recovery_budget.has_value());
    open->recovery_budget = opts.recovery_budget;
    open->caller_handles_rate_limit = opts.caller_handles_rate_limit;
    open->custom_headers = settings_.custom_headers;
    open->clock = clock_;
    open->env = env_;
    open->request_id = timing->request_id();

    OpenCall call{open};
    std::variant<OpenResponse, ProviderError> opened = co_await async::spawn_blocking(call);

    if (auto* err = std::get_if<ProviderError>(&opened)) {
        if (!effort_was_rejected && names_reasoning_effort(*err)) {
            effort_rejected_.store(true);
            ProviderError e;
            e.http_status = 400;
            e.message = std::string(kEffortRejectedMessage);
            timing->record_open_error(e);
            co_return e;
        }
        timing->record_open_error(*err);
        co_return *err;
    }
    timing->mark("response_headers");
    ChatStreamInputs in{std::move(std::get<OpenResponse>(opened)), timing,
                        watchdog::Limits{settings_.first_content_limit, settings_.stream_idle_limit}, *open,
                        reasoning_field_is_plain_};
    EventStreamPtr stream = make_chat_stream(std::move(in));
    co_return std::move(stream);
}

}  // namespace quorvel::capabilities::provider::openai_compat
