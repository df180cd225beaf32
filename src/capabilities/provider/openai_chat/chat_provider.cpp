// The chat-completions back end: its body, its request fields and its parser on the shared skeleton.
#include "capabilities/provider/openai_chat/chat_provider.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/openai_chat/chat_body.hpp"
#include "capabilities/provider/openai_chat/sse_parser.hpp"

namespace quorvel::capabilities::provider::openai_compat {
namespace {

using Json = nlohmann::ordered_json;

// Connects the chat-completions format to the shared request skeleton. request takes a snapshot of
// the round settings and runs the round with this object as the dialect, whose overrides supply
// the body, the logged parameters and the parser for a response. Two shared atomic flags link
// rounds: one picks the reasoning field name in the body and is also handed to each parser, the
// other travels with the round settings.
std::string field_text(const Json& body, const char* key, const char* inner = nullptr) {
    auto it = body.find(key);
    if (it == body.end()) return "omitted";
    if (inner) {
        // A member of the wrong shape is logged as "omitted", just like a missing one.
        if (!it->is_object()) return "omitted";
        auto in = it->find(inner);
        if (in == it->end() || !in->is_string()) return "omitted";
        return in->get<std::string>();
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

OpenAiCompatProvider::OpenAiCompatProvider(Settings settings, std::shared_ptr<HttpClientHolder> client,
                                           reasoning::ReasoningHistory history)
    : BackendState(std::move(client), chat_endpoint(settings.base_url)), settings_(std::move(settings)), history_(history) {}

Json OpenAiCompatProvider::build_body(const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
                                      const RequestOptions& options) {
    BodyInputs inputs;
    inputs.model = settings_.model;
    inputs.supports_vision = settings_.supports_vision;
    inputs.supports_reasoning_effort = settings_.supports_reasoning_effort;
    inputs.max_tokens = settings_.max_tokens;
    inputs.thinking_type = settings_.thinking_type;
    inputs.thinking_keep = settings_.thinking_keep;
    inputs.history = history_;
    // Loaded anew for each body, so a change to the shared flag affects the next body but not one
    // already built.
    inputs.reasoning_field_is_plain = reasoning_field_is_plain_->load();
    return openai_compat::build_body(inputs, messages, tools, options);
}

// Values are taken from the finished body, not the settings, so the log shows what is sent. The
// first two fields are logged even when omitted; enable_thinking appears only when it is a
// boolean.
void OpenAiCompatProvider::parameter_fields(const Json& body, LogFields& fields) const {
    fields.emplace_back("reasoning_effort", field_text(body, "reasoning_effort"));
    fields.emplace_back("thinking_type", field_text(body, "thinking", "type"));
    if (auto et = body.find("enable_thinking"); et != body.end() && et->is_boolean())
        fields.emplace_back("enable_thinking", et->get<bool>() ? "true" : "false");
}

ParserFactory OpenAiCompatProvider::parser_factory(std::uint64_t request_id) {
    // The lambda captures its own values and a share of the flag instead of `this`, so it does not
    // depend on the provider's lifetime.
    return [plain = reasoning_field_is_plain_, url = endpoint_, request_id](const OpenResponse& response) {
        SseChunkParser::Context context{plain, url, find_header(response.headers, "content-type").value_or(""), request_id};
        return std::unique_ptr<DialectParser>(std::make_unique<SseChunkParser>(std::move(context)));
    };
}

RoundSettings OpenAiCompatProvider::round_settings() const {
    RoundSettings s = common_round_settings(settings_, detail::kTargetOpenAiCompat);
    s.gateway_auth = settings_.gateway_auth;
    // Copies the pointer, not the value, so the round and this provider see the same flag.
    s.effort_rejected = effort_rejected_;
    return s;
}

async::Task<std::variant<EventStreamPtr, ProviderError>> OpenAiCompatProvider::request(
    const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
    const RequestOptions& options) {
    // Kept in the coroutine frame, so it lives until run_round completes. The messages, tools and
    // options are only referenced, so the caller must keep them alive until the task is done.
    const RoundSettings settings = round_settings();
    co_return co_await run_round(*this, settings, messages, tools, options);
}

}  // namespace quorvel::capabilities::provider::openai_compat
