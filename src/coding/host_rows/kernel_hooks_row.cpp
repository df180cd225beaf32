// The `kernel-hooks` row: a pre-step, a request and a turn-settling handler around one hook.
#include "coding/host_rows/kernel_hooks_row.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "coding/host_rows/own_agent.hpp"
#include "harness/agent.hpp"
#include "harness/diagnostics.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "capabilities/provider/provider.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::host_rows {

// Connects one named kernel hook to three harness events. `mount` looks the hook up and builds one
// `HookRowState`, which the three handlers share. Before a step the hook may start the session and
// refuse the prompt; around a model request it sees the turn start, the outgoing messages and
// options, and the reply; when the turn settles it gets the conversation and a stop reason mapped
// here. The conversation is rebuilt from the log for the start and end moments, and an agent that
// is not the conversation's own goes past the hook.
kernel::StopReason kernel_stop_reason(kernel::StopReason reason) {
    using kernel::StopReason;
    switch (reason) {
        case StopReason::StoppedByPolicy:
        case StopReason::RunawayFuse:
            return StopReason::MaxRounds;
        case StopReason::InvariantViolated:
            return StopReason::ProviderError;
        // Other reasons pass through unchanged, so a new reason the kernel does not know needs a
        // case of its own above.
        default:
            return reason;
    }
}

namespace kernel_hooks_detail {

using kernel::Message;
using Messages = std::vector<Message>;

// State shared by the handlers of one mount. Members are initialized in declaration order, and
// `span` reads `name`, so `name` must stay declared before it; the constructor's `hook_name` has
// already been moved from by then.
struct HookRowState {
    HookRowState(plexus::Context context, std::string hook_name, kernel::HookHandle hook_object,
                 std::shared_ptr<HookRegistry> registry)
        : ctx(std::move(context)), name(std::move(hook_name)), hook(std::move(hook_object)), host(std::move(registry)),
          span(std::make_shared<const harness::diagnostics::SpanData>(
              harness::diagnostics::SpanData{"lifecycle_hook", {{"hook", name}}})) {}

    plexus::Context ctx;
    std::string name;
    kernel::HookHandle hook;
    std::shared_ptr<HookRegistry> host;
    std::shared_ptr<const harness::diagnostics::SpanData> span;
    // Guards `last_turn`, which is compared and replaced as one step.
    std::mutex turn_mutex;
    // Empty until the first request, so that request counts as the first of its turn whatever its
    // number.
    std::optional<std::uint64_t> last_turn;
    // Set by the first pre-step of the conversation's own agent and not cleared again, so
    // `on_start` is called at most once per mount.
    std::atomic<bool> session_started{false};
};

// A hook call timed as a preparation stage inside the row's span; `label` is static text.
class HookTimer {
public:
    // The guard lasts for this constructor alone, so the timer is created inside the span but the
    // span is not held across the caller's `co_await`. The optional allows the timer to be built
    // after the guard.
    HookTimer(const HookRowState& state, std::string_view label) {
        harness::diagnostics::SpanGuard entered(state.span);
        timer_.emplace(label);
    }
    // To be called right after the hook's `co_await`, so that the work done with its answer is not
    // timed as the hook's.
    void returned() { harness::prep_timer::returned(*timer_); }

private:
    std::optional<harness::diagnostics::PrepTimer> timer_;
};

// The system prompt, when there is one, followed by the agent's log as displayed.
Messages hook_conversation(HookRowState& state, const harness::Agent& agent, std::uint64_t turn,
                           std::uint32_t round) {
    Messages out;
    if (std::optional<Message> system = system_prompt_message(agent)) out.push_back(std::move(*system));
    MessageList log = state.host->log_messages(*agent.session(), turn, round);
    // The log is copied, so what a hook does to the returned vector leaves the list from the
    // registry alone.
    out.insert(out.end(), log->begin(), log->end());
    return out;
}

kernel::RoundContext turn_context(const harness::Agent& agent, std::uint64_t turn, std::uint32_t round) {
    kernel::RoundContext context;
    context.session_id = agent.name();
    context.turn_id = turn;
    context.request_id = harness::session::next_request_id(*agent.session());
    context.round = round;
    return context;
}

// Leaves `meta` and the reasoning fields out of the comparison. `with_log_detail` needs this,
// because it looks for messages that are equal but lack the log's `meta`.
bool same_message(const Message& a, const Message& b) {
    return a.role == b.role && a.text == b.text && a.tool_calls == b.tool_calls;
}

// The request's messages carrying the detail of the log messages they stand for. Matched from the
// newest backwards, in order: a compacted request lacks the log's oldest messages and holds notes
// the displayed log leaves out, so neither side can be matched from the start.
Messages with_log_detail(const Messages& request, const Messages& log) {
    Messages out = request;
    std::size_t first = 0;
    while (first < out.size() && out[first].role == kernel::Role::System) ++first;
    // `j` bounds the part of the log still free to match. With request [system, b, note, c] and
    // log [a, b, c], c takes the third entry, the note finds nothing and leaves `j` at 2, b takes
    // the second, and a stays unmatched.
    std::size_t j = log.size();
    for (std::size_t i = out.size(); i > first && j > 0; --i) {
        std::size_t k = j;
        while (k > 0 && !same_message(out[i - 1], log[k - 1])) --k;
        if (k == 0) continue;  // a note only the model sees
        out[i - 1].meta = log[k - 1].meta;
        // Moving below the match keeps both lists in the same order and uses a log entry at most
        // once, so of two equal messages the newer gets the newer entry's `meta`.
        j = k - 1;
    }
    return out;
}

// What the request carried that the reply record needs, kept before the request moves on.
struct RequestFacts {
    std::shared_ptr<capabilities::provider::Provider> provider;
    std::optional<std::string> session_id;
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
};

Message reply_message(const RequestFacts& request, const harness::LlmReply& reply,
                      std::chrono::steady_clock::duration elapsed) {
    Message message;
    message.role = kernel::Role::Assistant;
    message.text = reply.text;
    message.tool_calls = reply.tool_calls;
    // Left unset for an empty string, so a reply without reasoning differs from one that has some.
    if (!reply.reasoning.empty()) message.reasoning = reply.reasoning;
    message.reasoning_blocks = reply.reasoning_blocks;
    kernel::MessageMeta meta;
    meta.tokens = reply.usage.tokens;
    meta.elapsed_ms = harness::diagnostics::elapsed_ms(elapsed);
    meta.ctx_window = request.provider ? request.provider->context_window() : 0;
    meta.used_tokens = reply.usage.tokens.prompt;
    // A missing provider gives a window of 0, which must not be divided by. Otherwise this is the
    // prompt's share of the window: 50000 prompt tokens in a window of 200000 give 0.25.
    meta.utilization = meta.ctx_window == 0 ? 0.0f
                                            : static_cast<float>(meta.used_tokens) / static_cast<float>(meta.ctx_window);
    meta.round = request.round;
    meta.turn_id = request.turn;
    meta.session_id = request.session_id;
    message.meta = std::move(meta);
    return message;
}

// Runs the session start and then the prompt check, both before the rest of the chain. A refused
// prompt is the one case in which the chain is not continued.
class PreStepHandler final : public plexus::ChainHandler<harness::PreStepChain> {
public:
    explicit PreStepHandler(std::shared_ptr<HookRowState> state) : state_(std::move(state)) {}

    plexus::Async<harness::PreStepChain> call(harness::PreStepChain step,
                                              plexus::Next<harness::PreStepChain> next) override {
        harness::AgentRef agent = own_agent(plexus::context::current_or(state_->ctx));
        if (!agent) co_return co_await plexus::event::run_next(std::move(next), std::move(step));
        HookRowState& state = *state_;
        // The flag is set before the `co_await`, so a second pre-step that arrives while the hook
        // is running does not start the session again.
        if (!state.session_started.exchange(true)) {
            Messages conversation = hook_conversation(state, *agent, step.turn, step.step);
            // Marks where the hook's additions begin. If 4 messages grow to 6, those at index 4
            // and 5 become injections; edits to the first 4 are dropped, and a shortened list adds
            // nothing. Only the text is carried over, not the role.
            const std::size_t former = conversation.size();
            HookTimer timer(state, "native_session_start");
            co_await state.hook->on_start(conversation, agent->inherited() > 0);
            timer.returned();
            for (std::size_t i = former; i < conversation.size(); ++i)
                step.injections.push_back(harness::Delivery{
                    conversation[i].text,
                    kernel::session::InjectionOrigin::simple(kernel::session::InjectionOrigin::Kind::Reminder)});
        }
        // The prompt is checked at step 1 alone, and only when there is input, so later steps of
        // the turn do not submit it again.
        if (step.step == 1 && step.input) {
            HookTimer timer(state, "native_user_prompt_submit");
            std::optional<std::string> refusal = co_await state.hook->check_prompt(step.input->text);
            timer.returned();
            if (refusal) {
                // Returning the step without `run_next` keeps the later handlers from running.
                // Injections gathered above stay in the returned step.
                step.refusal = std::move(refusal);
                co_return step;
            }
        }
        co_return co_await plexus::event::run_next(std::move(next), std::move(step));
    }

private:
    std::shared_ptr<HookRowState> state_;
};

// Wraps a model request: turn start if due, then the message, option and final request hooks, then
// the rest of the pipeline, then the reply hooks. It does not block a request; what the hook can
// change is appended messages and whatever its calls do to the options.
class RequestHandler final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    explicit RequestHandler(std::shared_ptr<HookRowState> state) : state_(std::move(state)) {}

    plexus::Async<harness::LlmResult> call(harness::LlmRequest request,
                                           plexus::Next<harness::LlmRequestChain> next) override {
        // The request's own context is preferred for finding the agent; the current one, or else
        // the one from the mount, serves when the request has none.
        harness::AgentRef agent =
            own_agent(request.context ? *request.context : plexus::context::current_or(state_->ctx));
        if (!agent) co_return co_await plexus::event::run_next(std::move(next), std::move(request));
        HookRowState& state = *state_;
        const std::uint64_t turn = request.turn;
        const std::uint32_t round = request.step;
        bool first_of_turn = false;
        {
            // The lock covers just this comparison and is released before the first `co_await`, so
            // it is not held while a hook runs.
            std::lock_guard lock(state.turn_mutex);
            // With `last_turn` empty, turn 3 gives true at its first request and false at the
            // next, and turn 4 gives true again.
            first_of_turn = state.last_turn != turn;
            state.last_turn = turn;
        }
        if (first_of_turn) {
            // A local copy for the hook to read: messages it appends here do not reach the
            // request. `pre_request` is the place for that.
            Messages conversation = hook_conversation(state, *agent, turn, round);
            HookTimer timer(state, "hook_turn_start");
            co_await state.hook->on_turn_start(conversation);
            timer.returned();
            if (std::optional<std::string> checkpoint = state.hook->status())
                commit_checkpoint(*agent, turn, std::move(*checkpoint));
        }
        const kernel::RoundContext context = turn_context(*agent, turn, round);
        MessageList log = state.host->log_messages(*agent->session(), turn, round);

        // A reference into `request`, so it must not be used once the request is moved into
        // `run_next` below.
        Messages& outgoing = request.request.messages;
        // The hook works on this copy, enriched from the log, and the request's own messages stay
        // as they are until the result has been checked.
        Messages converted = with_log_detail(outgoing, *log);
        {
            const std::size_t former = outgoing.size();
            HookTimer timer(state, "hook_pre_request");
            co_await state.hook->pre_request(converted, context);
            timer.returned();
            // Accepts additions at the end and nothing else. From 5 messages, a result of 7 whose
            // first 5 match adds 2 to the request; a result of 4, or one with a changed third
            // message, adds none. The size test must come first, because `std::equal` would
            // otherwise read past a shorter result.
            const bool kept = converted.size() >= former &&
                              std::equal(outgoing.begin(), outgoing.end(), converted.begin(), same_message);
            if (kept) {
                outgoing.insert(outgoing.end(), converted.begin() + static_cast<std::ptrdiff_t>(former), converted.end());
            } else {
                converted = with_log_detail(outgoing, *log);  // not append-only: nothing is taken over
            }
        }
        {
            HookTimer timer(state, "hook_pre_request_options");
            // Comes before `on_request`, which is therefore given the options as this call leaves
            // them.
            co_await state.hook->on_request_options(outgoing, request.request.options, context);
            timer.returned();
        }
        {
            HookTimer timer(state, "hook_on_request");
            co_await state.hook->on_request(outgoing, request.request.tools, request.request.options, context);
            timer.returned();
        }

        // Taken after the request hooks, so the elapsed time in the reply's `meta` covers the rest
        // of the pipeline but not those hooks.
        const auto started = std::chrono::steady_clock::now();
        RequestFacts kept{request.provider, std::nullopt, turn, round};
        if (request.session) kept.session_id = request.session->id();
        harness::LlmResult result = co_await plexus::event::run_next(std::move(next), std::move(request));
        // A failed request gives the hook a notice with the error message. There is no reply to
        // record, so the reply, checkpoint and query steps are skipped.
        if (const auto* failed = std::get_if<harness::LlmRequestError>(&result)) {
            co_await state.hook->on_notice(failed->message);
            co_return result;
        }
        const harness::LlmReply& reply = std::get<harness::LlmReply>(result);
        Message answer = reply_message(kept, reply, std::chrono::steady_clock::now() - started);
        co_await state.hook->on_reply(answer);
        if (std::optional<std::string> checkpoint = state.hook->status())
            record_checkpoint(*agent, turn, std::move(*checkpoint));
        // Only a complete reply without tool calls is put to `query`: pending tool calls will
        // bring another round, and a truncated text is not a finished answer. The hook sees the
        // request's messages with the answer last.
        if (reply.tool_calls.empty() && !reply.truncated) {
            converted.push_back(std::move(answer));
            std::optional<std::string> follow_up = co_await state.hook->query(converted);
            // The follow-up is queued for the agent as a continuation, and the result of the
            // present request is returned unchanged.
            if (follow_up)
                harness::agent::queue_message(
                    *agent, harness::InboxMessage{std::move(*follow_up), {}, {}, {}, harness::ContinuationMarker{}});
        }
        co_return result;
    }

private:
    std::shared_ptr<HookRowState> state_;
};

// Reports the settled turn to the hook. It finds the agent by the outcome's session id, which is
// matched against agent names, as `turn_context` also uses the name for the session id.
class TurnEndHandler final : public harness::TurnSettlingHandler {
public:
    explicit TurnEndHandler(std::shared_ptr<HookRowState> state) : state_(std::move(state)) {}

    plexus::Async<void> settle(const harness::TurnOutcome& outcome) override {
        HookRowState& state = *state_;
        harness::AgentRef agent = harness::agent::find_by_name(state.ctx.core(), state.ctx.realm(), outcome.session_id);
        // An agent with a parent session is a subagent, and its turns are not reported. The agent
        // may also be gone by now, which is why the null test comes first.
        if (!agent || agent->parent_session_id()) co_return;
        if (outcome.turn == 0) co_return;
        Messages conversation = hook_conversation(state, *agent, outcome.turn, outcome.rounds);
        const kernel::TurnState turn{turn_context(*agent, outcome.turn, outcome.rounds)};
        co_await state.hook->on_turn_end(conversation, kernel_stop_reason(outcome.stop), turn);
    }

private:
    std::shared_ptr<HookRowState> state_;
};

plexus::Async<Result<void>> mount(std::shared_ptr<HookRegistry> registry, plexus::Context ctx,
                                  const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<KernelHooksRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    kernel::HookHandle hook = registry->find(row->hook);
    // Returning before the subscriptions below means that an unknown hook name leaves no handler
    // behind.
    if (!hook) co_return Error(ErrorKind::not_found, "the host registered no hook named `" + row->hook + "`");
    // Made anew for each mount, so a second mount begins with no turn seen and the session not
    // started. The registry is moved last, after the lookup that needs it.
    auto state = std::make_shared<HookRowState>(ctx, row->hook, std::move(hook), std::move(registry));
    harness::event::subscribe_pre_step(ctx, std::make_shared<PreStepHandler>(state));
    harness::event::on_request_pipeline(ctx, std::make_shared<RequestHandler>(state));
    harness::event::subscribe_turn_settling(ctx, std::make_shared<TurnEndHandler>(state));
    co_return ok();
}

}  // namespace kernel_hooks_detail

std::shared_ptr<plexus::Plugin> kernel_hooks_row(std::shared_ptr<HookRegistry> registry) {
    return harness::policy::make_row(
        {"kernel-hooks", "a lifecycle hook the coding runtime built, run at the harness's moments", {},
         {"agents", "system-prompt"}, {}},
        [registry = std::move(registry)](plexus::Context ctx, const plexus::RowConfig& config) {
            // The captured pointer is copied, not moved, so the row can be mounted more than once.
            return kernel_hooks_detail::mount(registry, std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::host_rows

#pragma GCC diagnostic pop
