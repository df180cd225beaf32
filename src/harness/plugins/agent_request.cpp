// One step's request and tool work: assembly from the log, the model call and the tool batch.
#include "harness/plugins/agent_request.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "base/async/timer.hpp"
#include "base/log.hpp"

#include "base/utf8.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/watchdog.hpp"
#include "config/redact.hpp"
#include "kernel/error_classify.hpp"
#include "kernel/reasoning_loop.hpp"
#include "harness/diagnostics.hpp"
#include "kernel/message_assembly.hpp"
#include "harness/prompts.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::agent_request {

namespace ev = kernel::session::ev;
namespace pev = kernel::provider::event;
namespace watchdog = capabilities::provider::watchdog;

namespace {
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}
}  // namespace

Assembled assemble(const plexus::Context& ctx, const Session& session) {
    Assembled out;
    if (auto prompts = service::lookup_system_prompt(ctx.core(), ctx.realm())) {
        std::string text = seams::prompt_fragments(*prompts);
        if (!text.empty()) {
            kernel::Message system;
            system.role = kernel::Role::System;
            system.text = std::move(text);
            out.messages.push_back(std::move(system));
            out.has_prompt = true;
        }
    }
    const std::shared_ptr<const std::vector<kernel::Message>> log = session::conversation(session);
    out.messages.reserve(out.messages.size() + log->size());
    out.messages.insert(out.messages.end(), log->begin(), log->end());
    if (auto toolbox = service::lookup_tools(ctx.core(), ctx.realm())) out.tools = seams::tool_definitions(*toolbox);
    dump_request(out, session);
    return out;
}

void dump_request(const Assembled& request, const Session& session) {
    const char* target = std::getenv("QUORVEL_DUMP_REQUEST");
    if (!target || is_blank(target)) return;
    const std::size_t events = session::log_len(session);
    const std::uint64_t max_seq = session::last_seq(session);
    std::uint64_t total = 0;
    nlohmann::ordered_json msgs = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const kernel::Message& m = request.messages[i];
        total += m.text.size();
        const std::string reasoning = m.reasoning.value_or("");
        msgs.push_back(nlohmann::ordered_json{{"i", i},
                                              {"role", kernel::role_name(m.role)},
                                              {"len", m.text.size()},
                                              {"h", text::fingerprint(m.text)},
                                              {"rlen", reasoning.size()},
                                              {"rh", text::fingerprint(reasoning)},
                                              {"calls", m.tool_calls.size()}});
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    nlohmann::ordered_json line{{"ts", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()},
                                {"session", session.id()},
                                {"events", events},
                                {"max_seq", max_seq},
                                {"n_msgs", request.messages.size()},
                                {"total_chars", total},
                                {"tool_defs", request.tools.size()},
                                {"msgs", std::move(msgs)}};
    config::SecretSet secrets;
    if (const char* key = std::getenv("QUORVEL_API_KEY"); key && *key) secrets.insert(key);
    std::string text = config::redact_secrets(secrets, line.dump()) + "\n";
    std::FILE* file = std::fopen(target, "a");
    if (!file) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

namespace {

struct LoggedText {
    kernel::Role role;
    std::string_view text;
    bool operator==(const LoggedText&) const = default;
};
struct LoggedTextHash {
    std::size_t operator()(const LoggedText& t) const {
        return std::hash<std::string_view>{}(t.text) ^ (static_cast<std::size_t>(t.role) * 0x9e3779b97f4a7c15ULL);
    }
};

}  // namespace

std::optional<std::string> check_log_invariant(const Assembled& request, const Session& session) {
    const std::shared_ptr<const std::vector<kernel::Message>> log = session::conversation(session);
    const std::size_t first = request.has_prompt ? 1 : 0;
    // A request assembled from the log holds the log's messages in their places: compared there
    // first, looked up among all of them only when a message is not in its place.
    std::unordered_set<LoggedText, LoggedTextHash> logged;
    std::string items;
    for (std::size_t i = first; i < request.messages.size(); ++i) {
        const kernel::Message& m = request.messages[i];
        const std::size_t at = i - first;
        if (at < log->size() && (*log)[at].role == m.role && (*log)[at].text == m.text) continue;
        if (logged.empty())
            for (const kernel::Message& l : *log) logged.insert(LoggedText{l.role, l.text});
        if (logged.count(LoggedText{m.role, m.text})) continue;
        std::string shown(utf8::truncate_scalars(m.text, 80));
        if (shown.size() < m.text.size()) shown += "…";
        if (!items.empty()) items += "; ";
        items += std::string(kernel::role_name(m.role)) + ": " + shown;
    }
    if (items.empty()) return std::nullopt;
    return "model-visible content is not in the session log: " + items;
}

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "quorvel_harness::agent_loop";
constexpr std::size_t kCheckpointBytes = 16383;
constexpr auto kCheckpointEvery = std::chrono::seconds(1);

// A logging span carried by the task itself (a turn resumes on any worker thread); records
// written inside it carry it rendered as "name{key=value ...}", nested spans joined by ':'.
struct Span {
    std::shared_ptr<const diagnostics::SpanData> data;
    std::string rendered;
};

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

std::string parent_session_of(const plexus::Context& ctx, const Session& session) {
    if (auto registry = service::lookup_agents(ctx.core(), ctx.realm()))
        for (const AgentRef& a : agent::registry_list(*registry))
            if (a && a->session().get() == &session) return a->parent_session_id().value_or("");
    return "";
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

LlmRequestError from_provider(const kernel::provider::ProviderError& e) {
    LlmRequestError err;
    err.message = e.message;
    if (!e.code.empty()) err.code = e.code;
    if (e.retry_after_secs) err.retry_after = std::chrono::seconds(*e.retry_after_secs);
    err.status = e.http_status;
    err.retryable = e.retryable;
    err.context_overflow = kernel::is_context_overflow(e);
    return err;
}

LlmRequestError plain_error(std::string message, std::optional<std::string> code = std::nullopt) {
    LlmRequestError err;
    err.message = std::move(message);
    err.code = std::move(code);
    return err;
}

// What a provider that throws instead of reporting an error is taken to have reported.
kernel::provider::ProviderError provider_failure(std::string_view error) {
    kernel::provider::ProviderError e;
    e.message = "provider failed: " + std::string(error);
    return e;
}

// The stream's next event; a stream that throws has failed, so the reply so far must not pass for
// a finished one.
plexus::Async<std::optional<kernel::provider::StreamEvent>> next_event(capabilities::provider::EventStream& stream) {
    std::string failure;
    try {
        std::optional<kernel::provider::StreamEvent> next = co_await stream.next();
        co_return next;
    } catch (const async::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    co_return kernel::provider::StreamEvent(pev::Error{provider_failure(failure)});
}

struct AttemptOutcome {
    std::optional<LlmResult> result;
    bool regenerate = false;
};

// One attempt's watch over the stream: commits, checkpoints, the deadline and the loop detector.
class StreamWatch {
public:
    StreamWatch(const LlmRequest& request, const AgentLoopDriver& driver, const plexus::Context& ctx, const Span& span,
                kernel::ReasoningLoopDetector& detector)
        : request_(request),
          driver_(driver),
          ctx_(ctx),
          span_(span),
          detector_(detector),
          dog_(limit(driver.first_content), limit(driver.stream_idle)) {}

    void begin() {
        commit(ev::ReplyCheckpoint{request_.turn, request_.step, "", "", true});
        next_checkpoint_ = SteadyClock::now() + kCheckpointEvery;
        kernel::reasoning_detector_reset(detector_, request_.request.options.reasoning_loop_guard);
    }

    plexus::Async<AttemptOutcome> watch(capabilities::provider::EventStream& stream) { return loop(stream); }

private:
    static watchdog::Limit limit(const std::optional<std::chrono::nanoseconds>& budget) {
        if (!budget) return std::nullopt;
        return std::chrono::duration_cast<milliseconds>(*budget);
    }

    void commit(SessionEvent e) { session::commit(ctx_.core(), ctx_.realm(), *request_.session, std::move(e)); }

    bool waiting() const { return !pending_text_.empty() || !pending_reasoning_.empty(); }

    void checkpoint() {
        commit(ev::ReplyCheckpoint{request_.turn, request_.step, std::exchange(pending_text_, {}),
                                   std::exchange(pending_reasoning_, {}), false});
        next_checkpoint_ = SteadyClock::now() + kCheckpointEvery;
    }

    // The reply so far goes with an error only when it holds something.
    void attach_partial(LlmRequestError& err) const {
        if (reply_.text.empty() && reply_.reasoning.empty() && reply_.reasoning_blocks.empty() &&
            reply_.tool_calls.empty())
            return;
        err.partial = PartialReply{reply_.text, reply_.reasoning};
        if (!reply_.tool_calls.empty()) err.saw_tool_stream = true;
    }

    AttemptOutcome fail(LlmRequestError err) {
        AttemptOutcome out;
        out.result = std::move(err);
        return out;
    }

    AttemptOutcome deadline_passed() {
        const std::string phase(dog_.phase());
        const std::uint64_t budget_ms = dog_.current_limit() ? static_cast<std::uint64_t>(dog_.current_limit()->count()) : 0;
        const auto silent_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(dog_.silence()).count());
        QV_WARN(kTarget, "harness content deadline exceeded", {"span", span_.rendered}, {"phase", phase},
                {"budget_ms", budget_ms}, {"silent_ms", silent_ms}, {"turn", request_.turn}, {"round", request_.step},
                {"saw_tool_stream", reply_.saw_tool_stream}, {"text_chars", char_count(reply_.text)},
                {"reasoning_chars", char_count(reply_.reasoning)});
        LlmRequestError err = plain_error(
            "stream idle timeout (" + phase + "): no content for " + std::to_string(budget_ms) + "ms",
            "stream_idle_timeout");
        err.retryable = !reply_.saw_tool_stream;
        err.saw_tool_stream = reply_.saw_tool_stream;
        attach_partial(err);
        return fail(std::move(err));
    }

    AttemptOutcome reasoning_loop() {
        commit(ev::ReasoningDiscarded{request_.turn, request_.step});
        commit(ev::ReplyCheckpoint{request_.turn, request_.step, "", "", true});
        pending_text_.clear();
        pending_reasoning_.clear();
        if (reply_.usage.reported) commit(ev::Usage{request_.turn, request_.step, reply_.usage.tokens});
        if (request_.recovery_budget) {
            const kernel::RecoveryBudgetSnapshot s = request_.recovery_budget->snapshot();
            if (s.attempts >= s.max_attempts)
                return fail(plain_error(std::string(kLoopBudgetText), "request_recovery_exhausted"));
        }
        const bool again = request_.regenerated->exchange(true);
        const std::string_view text = again ? kLoopStoppedText : kLoopRetryText;
        commit(ev::Notice{request_.turn, kernel::session::NoticeKind::ProviderRetry, std::string(text), std::nullopt});
        if (again) return fail(plain_error(std::string(text), "reasoning_loop_detected"));
        AttemptOutcome out;
        out.regenerate = true;
        return out;
    }

    void delta(const std::string& text, bool reasoning) {
        commit(ev::AssistantChunk{request_.turn, request_.step, text, reasoning});
        plexus::event::emit(driver_.context, StreamChunk{text, reasoning});
        (reasoning ? reply_.reasoning : reply_.text) += text;
        (reasoning ? pending_reasoning_ : pending_text_) += text;
        if (pending_text_.size() + pending_reasoning_.size() > kCheckpointBytes) checkpoint();
    }

    // The attempt's outcome when the event ends it.
    std::optional<AttemptOutcome> handle(const kernel::provider::StreamEvent& event) {
        dog_.note_event(event);
        if (kernel::reasoning_detector_feed(detector_, event)) return reasoning_loop();
        if (auto* t = std::get_if<pev::Text>(&event)) {
            delta(t->text, false);
        } else if (auto* r = std::get_if<pev::Reasoning>(&event)) {
            delta(r->text, true);
        } else if (auto* b = std::get_if<pev::ReasoningBlock>(&event)) {
            reply_.reasoning_blocks.push_back(
                kernel::ReasoningBlock{reply_.reasoning.substr(block_start_), b->opaque, b->provider});
            block_start_ = reply_.reasoning.size();
        } else if (auto* c = std::get_if<pev::ToolCall>(&event)) {
            reply_.saw_tool_stream = true;
            reply_.tool_calls.push_back(kernel::ToolCall{c->id, c->name, c->arguments});
        } else if (auto* d = std::get_if<pev::ToolCallDelta>(&event)) {
            reply_.saw_tool_stream = true;
            plexus::event::emit(driver_.context,
                                ToolCallStreaming{request_.session->id(), d->index, d->id, d->name, d->arguments});
        } else if (auto* u = std::get_if<pev::Usage>(&event)) {
            reply_.usage.tokens =
                reply_.usage.reported ? kernel::merge_token_usage(reply_.usage.tokens, u->usage) : u->usage;
            reply_.usage.reported = true;
        } else if (auto* id = std::get_if<pev::ResponseId>(&event)) {
            reply_.response_id = id->id;
        } else if (auto* model = std::get_if<pev::ResponseModel>(&event)) {
            reply_.response_model = model->model;
        } else if (auto* done = std::get_if<pev::Done>(&event)) {
            reply_.truncated = done->truncated;
        } else if (auto* e = std::get_if<pev::Error>(&event)) {
            LlmRequestError err = from_provider(e->error);
            attach_partial(err);
            if (reply_.saw_tool_stream) {
                err.saw_tool_stream = true;
                err.retryable = false;
            }
            return fail(std::move(err));
        }
        return std::nullopt;
    }

    AttemptOutcome ended() {
        if (reply_.truncated || !is_blank(reply_.text) || !reply_.tool_calls.empty()) {
            AttemptOutcome out;
            out.result = std::move(reply_);
            return out;
        }
        LlmRequestError empty = plain_error("the provider returned no content and no tool calls");
        empty.retryable = true;
        empty.empty_reply = true;
        return fail(std::move(empty));
    }

    // A provider's next() gives up without taking an event when the wait for it is cancelled,
    // so the deadline and the checkpoint timer can race it directly.
    plexus::Async<AttemptOutcome> loop(capabilities::provider::EventStream& stream) {
        for (;;) {
            const auto now = SteadyClock::now();
            if (waiting() && now >= next_checkpoint_) {
                checkpoint();
                continue;
            }
            std::optional<SteadyClock::duration> wait;
            if (auto deadline = dog_.deadline()) {
                auto left = *deadline - dog_.clock().mono_now();
                if (left <= SteadyClock::duration::zero()) co_return deadline_passed();
                wait = std::chrono::duration_cast<SteadyClock::duration>(left);
            }
            if (waiting()) {
                auto until_checkpoint = std::max(next_checkpoint_ - now, SteadyClock::duration::zero());
                wait = wait ? std::min(*wait, until_checkpoint) : until_checkpoint;
            }
            std::optional<kernel::provider::StreamEvent> event;
            if (wait) {
                Result<std::optional<kernel::provider::StreamEvent>> r = co_await async::with_timeout(*wait, next_event(stream));
                if (!r) {
                    if (r.error().kind() != ErrorKind::timed_out) throw async::Cancelled();
                    continue;  // the deadline or the checkpoint is looked at above
                }
                event = std::move(*r);
            } else {
                event = co_await next_event(stream);
            }
            if (!event) co_return ended();
            if (auto finished = handle(*event)) co_return std::move(*finished);
        }
    }

    const LlmRequest& request_;
    const AgentLoopDriver& driver_;
    const plexus::Context& ctx_;
    const Span& span_;
    kernel::ReasoningLoopDetector& detector_;
    watchdog::ContentWatchdog dog_;
    LlmReply reply_;
    std::size_t block_start_ = 0;  // reasoning since the previous block end
    std::string pending_text_;
    std::string pending_reasoning_;
    SteadyClock::time_point next_checkpoint_{};
};

plexus::Async<AttemptOutcome> run_attempt(const LlmRequest& request, const AgentLoopDriver& driver,
                                          const plexus::Context& ctx, const Span& span,
                                          kernel::ReasoningLoopDetector& detector,
                                          const std::vector<kernel::ToolDef>& tools,
                                          const capabilities::provider::RequestOptions& options) {
    StreamWatch watch(request, driver, ctx, span, detector);
    watch.begin();
    std::optional<std::variant<capabilities::provider::EventStreamPtr, kernel::provider::ProviderError>> answered;
    std::string failure;
    try {
        answered = co_await request.provider->request(request.request.messages, tools, options);
    } catch (const async::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!answered) answered = provider_failure(failure);
    auto& opened = *answered;
    if (auto* failed = std::get_if<kernel::provider::ProviderError>(&opened)) {
        AttemptOutcome out;
        out.result = from_provider(*failed);
        co_return out;
    }
    // Dropped with this frame: the transfer is aborted and its connection freed.
    capabilities::provider::EventStreamPtr stream = std::move(std::get<0>(opened));
    AttemptOutcome out = co_await watch.watch(*stream);
    co_return out;
}

void log_attempt_started(const Span& span, const LlmRequest& request, const kernel::RecoveryBudgetSnapshot& s) {
    const auto reserved_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(s.reserved_wait).count());
    QV_INFO(kTarget, "shared provider attempt started", {"span", span.rendered}, {"turn", request.turn},
            {"round", request.step}, {"attempt", s.attempts}, {"max_attempts", s.max_attempts},
            {"reserved_wait_ms", reserved_ms});
}

void log_completed(const Span& span, const LlmResult& result, SteadyClock::time_point started, const Session& session) {
    const LlmReply* reply = std::get_if<LlmReply>(&result);
    const bool reported = reply && reply->usage.reported;
    const kernel::TokenUsage usage = reported ? reply->usage.tokens : kernel::TokenUsage{};
    QV_INFO(kTarget, "agent request completed", {"span", span.rendered}, {"outcome", reply ? "ok" : "error"},
            {"usage_reported", reported}, {"prompt_tokens", usage.prompt}, {"cached_tokens", usage.cached},
            {"completion_tokens", usage.completion},
            {"elapsed_ms", diagnostics::elapsed_ms(SteadyClock::now() - started)},
            {"log_through", session::last_seq(session)});
}

void log_before_provider(const Span* span, const LlmRequest& request) {
    QV_DEBUG(diagnostics::kTarget, diagnostics::kPrepMessage, {"span", span ? span->rendered : std::string()},
             {"phase", "before_provider"}, {"turn", request.turn}, {"round", request.step},
             {"elapsed_ms", diagnostics::elapsed_ms(SteadyClock::now() - request.started)},
             {"process_id", static_cast<std::uint32_t>(::getpid())});
}

std::string request_id(const LlmRequest& request) {
    return request.session->id() + ":" + std::to_string(request.turn) + ":" + std::to_string(request.step);
}

// The provider's request: tools and the tool choice go only when tools are not disabled.
capabilities::provider::RequestOptions provider_options(const LlmRequest& request) {
    capabilities::provider::RequestOptions options;
    static_cast<kernel::ChatOptions&>(options) = request.request.options;
    if (request.tools_disabled) options.tool_choice.kind = kernel::ToolChoice::Kind::None;
    // A policy row that retries whole requests shares its budget with the provider, which then
    // makes one attempt of its own (only a credential replay draws a second one from the budget).
    if (request.recovery_budget) options.recovery_budget = *request.recovery_budget;
    return options;
}
std::vector<kernel::ToolDef> provider_tools(const LlmRequest& request) {
    if (request.tools_disabled) return {};
    return request.request.tools;
}
plexus::Async<LlmResult> refused_now(LlmRequestError error) { co_return error; }
LlmRequestError exhausted(const kernel::RecoveryExhausted& out) {
    return plain_error(out.to_string(), "request_recovery_exhausted");
}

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

Span call_span(const Span* parent, const LlmRequest& request) {
    return open_span(parent, "llm_call",
                     {{"purpose", "main_reply"},
                      {"turn", std::to_string(request.turn)},
                      {"round", std::to_string(request.step)},
                      {"session_id", request.session->id()},
                      {"request_id", request_id(request)}});
}

plexus::Async<LlmResult> attempts(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver,
                                  std::shared_ptr<const Span> parent) {
    plexus::Context ctx = request.context ? *request.context : driver->context;
    const Span span = call_span(parent.get(), request);
    const capabilities::provider::RequestOptions options = provider_options(request);
    const std::vector<kernel::ToolDef> tools = provider_tools(request);
    if (!request.regenerated) request.regenerated = std::make_shared<std::atomic<bool>>(false);

    auto detector = std::make_unique<kernel::ReasoningLoopDetector>();  // 16 KiB: kept out of the frame
    for (;;) {
        if (request.recovery_budget) {
            kernel::RecoveryDraw draw = kernel::reasoning_budget_take(*request.recovery_budget);
            if (auto* out = std::get_if<kernel::RecoveryExhausted>(&draw)) co_return exhausted(*out);
            log_attempt_started(span, request, std::get<kernel::RecoveryBudgetSnapshot>(draw));
        }
        AttemptOutcome out = co_await run_attempt(request, *driver, ctx, span, *detector, tools, options);
        if (!out.regenerate) co_return std::move(*out.result);
        co_await yield_once();
    }
}

// Pinned task specifications are checked before the provider is called at all.
plexus::Async<LlmResult> model_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver,
                                    std::shared_ptr<const Span> parent) {
    std::optional<std::string> refused =
        check_task_specs(request.request.messages, *request.session, request.provider->context_window());
    if (refused) return refused_now(plain_error(std::move(*refused)));
    return attempts(std::move(request), std::move(driver), std::move(parent));
}

// The chain's terminal: logs the time to the provider, then the model call.
plexus::Async<LlmResult> terminal_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver,
                                       std::shared_ptr<const Span> parent) {
    log_before_provider(parent.get(), request);
    co_return co_await model_call(std::move(request), std::move(driver), std::move(parent));
}

}  // namespace

std::optional<std::string> check_task_specs(const std::vector<kernel::Message>& messages,
                                            const std::vector<LogRecord>& events, std::uint32_t context_window) {
    Result<std::vector<kernel::message::PinnedSpec>> specs = kernel::message::verify_task_specs(events);
    if (!specs) return specs.error().to_string();
    std::vector<bool> matched(messages.size(), false);
    std::uint64_t total = 0;
    for (const kernel::message::PinnedSpec& spec : *specs) {
        const std::uint64_t len = spec.text.size();
        total = total > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + len;
        const std::string wanted = std::string(kernel::message::kTaskSpecNote) + spec.text;
        bool found = false;
        for (std::size_t i = 0; i < messages.size() && !found; ++i) {
            const kernel::Message& m = messages[i];
            if (matched[i] || m.role != kernel::Role::User || m.internal_origin != kernel::message::kRetainedContextOrigin ||
                m.text != wanted)
                continue;
            matched[i] = found = true;
        }
        if (!found)
            return "Task specification #" + std::to_string(spec.number) +
                   " is incomplete in the model request. Unpin or restore it before continuing.";
    }
    if (total > task_spec_allowance(context_window))
        return "Task specifications exceed the current model's context allowance. Use /spec to unpin messages or "
               "choose a larger context model.";
    return std::nullopt;
}

std::optional<std::string> check_task_specs(const std::vector<kernel::Message>& messages, const Session& session,
                                            std::uint32_t context_window) {
    // Pins are rare; only a log that has them is read whole.
    (void)session::conversation(session);
    if (!session::has_pinned_specs(session)) return std::nullopt;
    return check_task_specs(messages, session::log_events(session), context_window);
}

plexus::Async<LlmResult> request_pipeline(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver) {
    const auto started = SteadyClock::now();
    plexus::Context ctx = request.context ? *request.context : driver->context;
    std::shared_ptr<Session> session = request.session;
    auto span = std::make_shared<const Span>(pipeline_span(ctx, request));
    std::optional<diagnostics::PrepTimer> timer;
    {
        diagnostics::SpanGuard entered(span->data);  // the timer keeps the span; nothing awaits here
        timer.emplace("request_pipeline");
    }
    request.started = started;
    request.regenerated = std::make_shared<std::atomic<bool>>(false);
    plexus::Terminal<LlmRequestChain> terminal = [driver, span](LlmRequest r) {
        return terminal_call(std::move(r), driver, span);
    };
    LlmResult result = co_await plexus::event::run_chain<LlmRequestChain>(ctx, std::move(request), std::move(terminal));
    prep_timer::returned(*timer);

    log_completed(*span, result, started, *session);
    co_return result;
}

plexus::Async<LlmResult> llm_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver) {
    return model_call(std::move(request), std::move(driver), nullptr);
}
plexus::Async<std::vector<kernel::ToolResult>> sequential_tool_batch(ToolBatch batch, plexus::Context ctx) {
    std::vector<kernel::ToolResult> results;
    results.reserve(batch.calls.size());
    for (kernel::ToolCall& call : batch.calls) {
        if (batch.cancel.is_cancelled()) {
            results.push_back(exec::error_result(call.id, std::string(exec::kCancelledBeforeStart)));
            continue;
        }
        ToolCallChain payload;
        payload.call = std::move(call);
        payload.working_dir = batch.working_dir;
        payload.turn = batch.turn;
        payload.round = batch.step;
        results.push_back(co_await exec::run_tool_call(batch.working_dir, std::move(payload), ctx, batch.cancel));
    }
    co_return results;
}

}  // namespace quorvel::harness::agent_request
