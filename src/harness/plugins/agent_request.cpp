// One step's request and tool work: assembly from the log, the model call and the tool batch.
#include "harness/plugins/agent_request.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "capabilities/provider/provider.hpp"
#include "harness/diagnostics.hpp"
#include "harness/message_assembly.hpp"
#include "harness/prompts.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::agent_request {

namespace ev = kernel::session::ev;
namespace pev = kernel::provider::event;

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
    std::vector<kernel::Message> log = message::assemble_from_log(session::log_events(session));
    out.messages.insert(out.messages.end(), std::make_move_iterator(log.begin()), std::make_move_iterator(log.end()));
    if (auto toolbox = service::lookup_tools(ctx.core(), ctx.realm())) out.tools = seams::tool_definitions(*toolbox);
    return out;
}

std::optional<std::string> check_log_invariant(const Assembled& request, const Session& session) {
    const std::vector<kernel::Message> log = message::assemble_from_log(session::log_events(session));
    std::string items;
    for (std::size_t i = request.has_prompt ? 1 : 0; i < request.messages.size(); ++i) {
        const kernel::Message& m = request.messages[i];
        bool found = std::any_of(log.begin(), log.end(),
                                 [&](const kernel::Message& l) { return l.role == m.role && l.text == m.text; });
        if (found) continue;
        std::string shown(utf8::truncate_scalars(m.text, 80));
        if (shown.size() < m.text.size()) shown += "…";
        if (!items.empty()) items += "; ";
        items += std::string(kernel::role_name(m.role)) + ": " + shown;
    }
    if (items.empty()) return std::nullopt;
    return "model-visible content is not in the session log: " + items;
}

plexus::Async<LlmResult> request_pipeline(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver) {
    plexus::Context ctx = request.context ? *request.context : driver->context;
    auto timer = diagnostics::emit_prep_timing("request_pipeline");
    plexus::Terminal<LlmRequestChain> terminal = [driver](LlmRequest r) { return llm_call(std::move(r), driver); };
    LlmResult result = co_await plexus::event::run_chain<LlmRequestChain>(ctx, std::move(request), std::move(terminal));
    prep_timer::returned(timer);
    co_return result;
}

namespace {

LlmRequestError from_provider(const kernel::provider::ProviderError& e) {
    LlmRequestError err;
    err.message = e.message;
    if (!e.code.empty()) err.code = e.code;
    if (e.retry_after_secs) err.retry_after = std::chrono::seconds(*e.retry_after_secs);
    err.status = e.http_status;
    err.retryable = e.retryable;
    return err;
}

bool is_blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

plexus::Async<LlmResult> llm_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver) {
    plexus::Context ctx = request.context ? *request.context : driver->context;
    Session& session = *request.session;
    capabilities::provider::RequestOptions options;
    static_cast<kernel::ChatOptions&>(options) = request.request.options;
    std::vector<kernel::ToolDef> tools = request.tools_disabled ? std::vector<kernel::ToolDef>{} : request.request.tools;
    if (request.tools_disabled) options.tool_choice.kind = kernel::ToolChoice::Kind::None;

    auto opened = co_await request.provider->request(request.request.messages, tools, options);
    if (auto* failed = std::get_if<kernel::provider::ProviderError>(&opened)) co_return from_provider(*failed);
    capabilities::provider::EventStreamPtr stream = std::move(std::get<0>(opened));

    LlmReply reply;
    auto commit = [&](SessionEvent e) { session::commit(ctx.core(), ctx.realm(), session, std::move(e)); };
    for (;;) {
        std::optional<kernel::provider::StreamEvent> next = co_await stream->next();
        if (!next) break;
        if (auto* t = std::get_if<pev::Text>(&*next)) {
            commit(ev::AssistantChunk{request.turn, request.step, t->text, false});
            plexus::event::emit(driver->context, StreamChunk{t->text, false});
            reply.text += t->text;
        } else if (auto* r = std::get_if<pev::Reasoning>(&*next)) {
            commit(ev::AssistantChunk{request.turn, request.step, r->text, true});
            plexus::event::emit(driver->context, StreamChunk{r->text, true});
            reply.reasoning += r->text;
        } else if (auto* b = std::get_if<pev::ReasoningBlock>(&*next)) {
            reply.reasoning_blocks.push_back(kernel::ReasoningBlock{reply.reasoning, b->opaque, b->provider});
        } else if (auto* c = std::get_if<pev::ToolCall>(&*next)) {
            reply.saw_tool_stream = true;
            reply.tool_calls.push_back(kernel::ToolCall{c->id, c->name, c->arguments});
        } else if (auto* d = std::get_if<pev::ToolCallDelta>(&*next)) {
            reply.saw_tool_stream = true;
            plexus::event::emit(driver->context, ToolCallStreaming{session.id(), d->index, d->id, d->name, d->arguments});
        } else if (auto* u = std::get_if<pev::Usage>(&*next)) {
            reply.usage.tokens = reply.usage.reported ? kernel::merge_token_usage(reply.usage.tokens, u->usage) : u->usage;
            reply.usage.reported = true;
        } else if (auto* id = std::get_if<pev::ResponseId>(&*next)) {
            reply.response_id = id->id;
        } else if (auto* model = std::get_if<pev::ResponseModel>(&*next)) {
            reply.response_model = model->model;
        } else if (auto* done = std::get_if<pev::Done>(&*next)) {
            reply.truncated = done->truncated;
        } else if (auto* e = std::get_if<pev::Error>(&*next)) {
            LlmRequestError err = from_provider(e->error);
            if (!reply.text.empty() || !reply.reasoning.empty() || !reply.tool_calls.empty())
                err.partial = PartialReply{reply.text, reply.reasoning};
            if (reply.saw_tool_stream) {
                err.saw_tool_stream = true;
                err.retryable = false;
            }
            co_return err;
        }
    }
    if (reply.truncated || !is_blank(reply.text) || !reply.tool_calls.empty()) co_return reply;
    LlmRequestError empty;
    empty.message = "the provider returned no content and no tool calls";
    empty.retryable = true;
    empty.empty_reply = true;
    co_return empty;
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
