// A step's model request: the request chain, its spans and timing, and the attempts.
#include "harness/plugins/agent_request.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "capabilities/provider/provider.hpp"
#include "harness/diagnostics.hpp"
#include "harness/plugins/request_assembly.hpp"
#include "harness/seams.hpp"
#include "kernel/reasoning_loop.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::agent_request {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs one model request of an agent step and logs its attempts, timing and end. request_pipeline
// opens a root span and sends the request down LlmRequestChain, whose terminal logs the time to
// the provider and enters model_call; llm_call enters model_call directly. model_call checks the
// task specifications, then attempts repeats run_attempt until an outcome no longer asks to
// regenerate. The request travels by value through these layers, while its regenerated flag sits
// behind a shared pointer and is common to the copies.
constexpr std::string_view kPipelineTarget = "quorvel_harness::agent_loop";

// A logging span carried by the task itself (a turn resumes on any worker thread); records
// written inside it carry it rendered as "name{key=value ...}", nested spans joined by ':'.
struct Span {
    // Shared and const: copies of a span point at the same fields, which cannot change after the
    // rendered text was built from them.
    std::shared_ptr<const diagnostics::SpanData> data;
    std::string rendered;
};

// Renders the text once, at opening, by copying the parent's text, so the parent need not outlive
// the call. Under a parent rendered as "a{x=1}", the name "b" with fields y=2 and z=3 gives
// "a{x=1}:b{y=2 z=3}". A null parent makes a root span.
Span open_span(const Span* parent, std::string name, std::vector<std::pair<std::string, std::string>> fields) {
    auto data = std::make_shared<diagnostics::SpanData>();
    data->name = std::move(name);
    data->fields = std::move(fields);
    std::string rendered = parent ? parent->rendered + ":" : std::string();
    rendered += data->name + "{";
    for (std::size_t i = 0; i < data->fields.size(); ++i)
        rendered += (i ? " " : "") + data->fields[i].first + "=" + data->fields[i].second;
    rendered += "}";
    return Span{std::move(data), std::move(rendered)};
}

// Matches the session by address, not by id. An empty result covers three cases alike: no
// registry, no agent holding this session, and an agent without a parent.
std::string parent_session_of(const plexus::Context& ctx, const Session& session) {
    if (auto registry = service::lookup_agents(ctx.core(), ctx.realm()))
        for (const AgentRef& a : agent::registry_list(*registry))
            if (a && a->session().get() == &session) return a->parent_session_id().value_or("");
    return "";
}

// Takes the snapshot that came out of the draw, so the attempt number logged is the one this draw
// was given, even when the provider draws from the same budget later.
void log_attempt_started(const Span& span, const LlmRequest& request, const kernel::RecoveryBudgetSnapshot& s) {
    const auto reserved_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(s.reserved_wait).count());
    QV_INFO(kPipelineTarget, "shared provider attempt started", {"span", span.rendered}, {"turn", request.turn},
            {"round", request.step}, {"attempt", s.attempts}, {"max_attempts", s.max_attempts},
            {"reserved_wait_ms", reserved_ms});
}

// An error, or a reply without reported usage, logs zero for the three token counts. Read
// usage_reported first: only when it is true is a zero a real count.
void log_completed(const Span& span, const LlmResult& result, SteadyClock::time_point started, const Session& session) {
    const LlmReply* reply = std::get_if<LlmReply>(&result);
    const bool reported = reply && reply->usage.reported;
    const kernel::TokenUsage usage = reported ? reply->usage.tokens : kernel::TokenUsage{};
    QV_INFO(kPipelineTarget, "agent request completed", {"span", span.rendered}, {"outcome", reply ? "ok" : "error"},
            {"usage_reported", reported}, {"prompt_tokens", usage.prompt}, {"cached_tokens", usage.cached},
            {"completion_tokens", usage.completion},
            {"elapsed_ms", diagnostics::elapsed_ms(SteadyClock::now() - started)},
            {"log_through", session::last_seq(session)});
}

// The elapsed time runs from request.started, which request_pipeline sets before the chain, so it
// includes what the chain's handlers did before passing the request on.
void log_before_provider(const Span* span, const LlmRequest& request) {
    QV_DEBUG(diagnostics::kTarget, diagnostics::kPrepMessage, {"span", span ? span->rendered : std::string()},
             {"phase", "before_provider"}, {"turn", request.turn}, {"round", request.step},
             {"elapsed_ms", diagnostics::elapsed_ms(SteadyClock::now() - request.started)},
             {"process_id", static_cast<std::uint32_t>(::getpid())});
}

// Session "s1", turn 3 and step 0 give "s1:3:0". The attempt number is not part of it, so
// regenerated attempts of a step keep the same id.
std::string request_id(const LlmRequest& request) {
    return request.session->id() + ":" + std::to_string(request.turn) + ":" + std::to_string(request.step);
}

// The provider's request: tools and the tool choice go only when tools are not disabled.
capabilities::provider::RequestOptions provider_options(const LlmRequest& request) {
    capabilities::provider::RequestOptions options;
    // Copies only the ChatOptions base part; what RequestOptions adds keeps its default until set
    // below.
    static_cast<kernel::ChatOptions&>(options) = request.request.options;
    // Has to follow the copy above, which would otherwise overwrite it with the request's own tool
    // choice.
    if (request.tools_disabled) options.tool_choice.kind = kernel::ToolChoice::Kind::None;
    // A policy row that retries whole requests shares its budget with the provider, which then
    // makes one attempt of its own (only a credential replay draws a second one from the budget).
    if (request.recovery_budget) options.recovery_budget = *request.recovery_budget;
    return options;
}
// Reads the same flag as provider_options, so a tool choice of None and an empty tool list go
// together.
std::vector<kernel::ToolDef> provider_tools(const LlmRequest& request) {
    if (request.tools_disabled) return {};
    return request.request.tools;
}
// model_call is a plain function, so a refusal needs this small coroutine to come back as the same
// awaitable type that attempts returns.
plexus::Async<LlmResult> refused_now(LlmRequestError error) { co_return error; }
LlmRequestError exhausted(const kernel::RecoveryExhausted& out) {
    return plain_error(out.to_string(), "request_recovery_exhausted");
}

// Puts the rest of the calling coroutine at the back of its executor's queue, so a run of
// regenerations lets other queued work in between.
plexus::Async<void> yield_once() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Built outside the coroutines: g++ 12 mishandles initializer lists in coroutine frames.
Span pipeline_span(const plexus::Context& ctx, const LlmRequest& request) {
    const Session& session = *request.session;
    return open_span(nullptr, "agent_request",
                     {{"session_id", session.id()},
                      {"parent_session_id", parent_session_of(ctx, session)},
                      {"inherited_events", std::to_string(session.metadata().inherited)},
                      {"turn", std::to_string(request.turn)},
                      {"round", std::to_string(request.step)}});
}

// Nests under the pipeline's span when there is one; a request that came through llm_call has a
// null parent and gets a root span.
Span call_span(const Span* parent, const LlmRequest& request) {
    return open_span(parent, "llm_call",
                     {{"purpose", "main_reply"},
                      {"turn", std::to_string(request.turn)},
                      {"round", std::to_string(request.step)},
                      {"session_id", request.session->id()},
                      {"request_id", request_id(request)}});
}

// The parameters are taken by value so that the coroutine frame owns them across each suspension,
// whatever the caller does with its own copies.
plexus::Async<LlmResult> attempts(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver,
                                  std::shared_ptr<const Span> parent) {
    // A context carried by the request wins over the driver's.
    plexus::Context ctx = request.context ? *request.context : driver->context;
    const Span span = call_span(parent.get(), request);
    // Options and tools are worked out once and live in this frame, so the attempts of the loop
    // send the same ones.
    const capabilities::provider::RequestOptions options = provider_options(request);
    const std::vector<kernel::ToolDef> tools = provider_tools(request);
    // request_pipeline has already set the flag; a request from llm_call may come without one.
    // Creating it before the loop lets the attempts share a single flag.
    if (!request.regenerated) request.regenerated = std::make_shared<std::atomic<bool>>(false);

    auto detector = std::make_unique<kernel::ReasoningLoopDetector>();  // 16 KiB: kept out of the frame
    for (;;) {
        // A draw comes before each pass, regenerated ones included, so a spent budget ends the
        // loop with an error instead of another attempt. A request without a budget draws nothing
        // and logs no attempt.
        if (request.recovery_budget) {
            kernel::RecoveryDraw draw = kernel::reasoning_budget_take(*request.recovery_budget);
            if (auto* out = std::get_if<kernel::RecoveryExhausted>(&draw)) co_return exhausted(*out);
            log_attempt_started(span, request, std::get<kernel::RecoveryBudgetSnapshot>(draw));
        }
        AttemptOutcome out = co_await run_attempt(request, *driver, ctx, span.rendered, *detector, tools, options);
        // Relies on run_attempt setting a result whenever it does not ask to regenerate.
        if (!out.regenerate) co_return std::move(*out.result);
        co_await yield_once();
    }
}

// Pinned task specifications are checked before the provider is called at all.
plexus::Async<LlmResult> model_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver,
                                    std::shared_ptr<const Span> parent) {
    // Since this is not a coroutine, the check runs at the call itself and not when the result is
    // awaited. It needs a session and a provider on the request.
    std::optional<std::string> refused =
        check_task_specs(request.request.messages, *request.session, request.provider->context_window());
    if (refused) return refused_now(plain_error(std::move(*refused)));
    return attempts(std::move(request), std::move(driver), std::move(parent));
}

// The chain's terminal: logs the time to the provider, then the model call.
plexus::Async<LlmResult> terminal_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver,
                                       std::shared_ptr<const Span> parent) {
    // Logged first because the next line moves both the request and the span away.
    log_before_provider(parent.get(), request);
    co_return co_await model_call(std::move(request), std::move(driver), std::move(parent));
}

}  // namespace

plexus::Async<LlmResult> request_pipeline(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver) {
    // Read before the span is built, so the elapsed time in both records covers that work too.
    const auto started = SteadyClock::now();
    plexus::Context ctx = request.context ? *request.context : driver->context;
    // Kept aside because the request is moved into the chain, while log_completed still needs the
    // session afterwards.
    std::shared_ptr<Session> session = request.session;
    auto span = std::make_shared<const Span>(pipeline_span(ctx, request));
    std::optional<diagnostics::PrepTimer> timer;
    {
        diagnostics::SpanGuard entered(span->data);  // the timer keeps the span; nothing awaits here
        timer.emplace("request_pipeline");
    }
    request.started = started;
    // Replaces whatever flag the caller passed, so a pipeline run starts from false. It is set
    // before the chain so that copies made by handlers share it.
    request.regenerated = std::make_shared<std::atomic<bool>>(false);
    // Hands out copies of the captured pointers and keeps its own, so the driver and the span live
    // as long as the terminal does.
    plexus::Terminal<LlmRequestChain> terminal = [driver, span](LlmRequest r) {
        return terminal_call(std::move(r), driver, span);
    };
    LlmResult result = co_await plexus::event::run_chain<LlmRequestChain>(ctx, std::move(request), std::move(terminal));
    // Comes once the whole chain is done, handlers included. An exception leaving the chain skips
    // both this and the completion record.
    prep_timer::returned(*timer);

    log_completed(*span, result, started, *session);
    co_return result;
}

// Passes no parent span and skips the chain, so neither the before_provider record nor the
// completion record is written on this path.
plexus::Async<LlmResult> llm_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver) {
    return model_call(std::move(request), std::move(driver), nullptr);
}

}  // namespace quorvel::harness::agent_request
