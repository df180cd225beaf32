// The `agent-loop` row: the default turn driver (assemble from the log, request, run tools, repeat).
#include "harness/plugins/agent_loop.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/diagnostics.hpp"
#include "harness/plugins/agent_request.hpp"
#include "harness/plugins/request_assembly.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "harness/tool_batch.hpp"
#include "plexus/core.hpp"
#include "plexus/scope.hpp"

namespace quorvel::harness {

namespace ev = kernel::session::ev;
using kernel::StopReason;
using Kind = kernel::session::InjectionOrigin::Kind;

namespace event {
// Drives an agent's turn from pending input to a committed turn end. `AgentLoopDriver::run_turn`
// starts a `Turn`, whose `run` checks for a back end and input and then alternates `step` and
// `after_step` until one names a stop reason, which `finish` records. The session log is the
// shared state: a step commits its input, assembles the request from the log, then commits the
// reply and tool results for the next step to see. Between steps an empty optional means carry on.
// A `Cancelled` thrown by a step leaves without a turn end.
plexus::LedgerTicket subscribe_round_end(const plexus::Context& ctx, std::shared_ptr<RoundEndHandler> handler,
                                         plexus::Priority priority) {
    // Registered in the subscriber's realm under the event key that `after_step` collects by.
    std::uint64_t id = plexus::event::subscribe(ctx.core().bus, plexus::type_key<RoundEnd>(), ctx.realm(), priority,
                                                std::move(handler), plexus::type_key<RoundEndHandler>());
    return plexus::event::defer_unsubscribe<RoundEnd>(ctx, id);
}
plexus::LedgerTicket subscribe_turn_settling(const plexus::Context& ctx, std::shared_ptr<TurnSettlingHandler> handler,
                                             plexus::Priority priority) {
    std::uint64_t id = plexus::event::subscribe(ctx.core().bus, plexus::type_key<TurnSettling>(), ctx.realm(),
                                                priority, std::move(handler), plexus::type_key<TurnSettlingHandler>());
    return plexus::event::defer_unsubscribe<TurnSettling>(ctx, id);
}
}  // namespace event

namespace {

constexpr std::string_view kLoopTarget = "quorvel_harness::agent_loop";
constexpr std::string_view kUnknownException = "unknown exception";

// Zero means no limit. Other values are split into whole seconds and a remainder: 1,500 ms becomes
// 1 s plus 500,000,000 ns.
std::optional<std::chrono::nanoseconds> budget(std::uint64_t ms) {
    if (ms == 0) return std::nullopt;
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
}

std::string closing_text(std::uint32_t rounds) {
    std::string text(agent_loop::kClosingText);
    // Relies on `{}` being present in the text; without it `find` returns npos and `replace`
    // throws `std::out_of_range`.
    text.replace(text.find("{}"), 2, std::to_string(rounds));
    return text;
}

// The facts of the request failure that ended a turn, as the turn end records them; none for a
// turn that ended well (an empty reply answered by a nudge). Its text is the turn end's error; a
// rate-limited turn has none, and keeps the text here, where a spent quota may be all it says.
Boxed<kernel::provider::ProviderError> ending_request_failure(const TurnOutcome& outcome, StopReason stop) {
    if (!outcome.request_error || stop == StopReason::Stopped) return std::nullopt;
    const LlmRequestError& error = *outcome.request_error;
    kernel::provider::ProviderError failure;
    if (!outcome.message) failure.message = error.message;
    failure.http_status = error.status;
    failure.code = error.code.value_or("");
    // A negative wait would become a huge number in the unsigned field, so it is raised to 0.
    if (error.retry_after)
        failure.retry_after_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(error.retry_after->count(), 0));
    failure.retryable = error.retryable;
    return failure;
}

// One turn of one agent; lives in the turn's task.
class Turn {
public:
    // Members are initialised in declaration order, and this needs it: `ctx_` and `session_` read
    // `agent_`, and `span_` reads `session_`. `session_` is a plain reference, so `agent_` must
    // stay in place for as long as the turn runs.
    Turn(std::shared_ptr<const AgentLoopDriver> driver, AgentRef agent)
        : driver_(std::move(driver)),
          agent_(std::move(agent)),
          ctx_(agent_->context()),
          session_(*agent_->session()),
          span_(std::make_shared<const diagnostics::SpanData>(
              diagnostics::SpanData{"turn_pipeline", {{"session_id", session_.id()}}})) {}

    plexus::Async<TurnOutcome> run();

private:
    // The turn resumes on any worker thread, so its span is entered only around synchronous work.
    std::uint64_t commit(SessionEvent event) {
        diagnostics::SpanGuard entered(span_);
        return session::commit_timed(ctx_.core(), ctx_.realm(), session_, std::move(event));
    }
    diagnostics::PrepTimer timed(std::string_view phase) const {
        diagnostics::SpanGuard entered(span_);
        return diagnostics::emit_prep_timing(phase);
    }
    // Loop events go out through the driver's context and agent events through the agent's own, so
    // the two can reach different listeners.
    template <typename E>
    void emit_loop(const E& payload) { plexus::event::emit(driver_->context, payload); }
    template <typename E>
    void emit_agent(const E& payload) { plexus::event::emit(ctx_, payload); }

    std::string peer_name(std::uint64_t id) const;
    void commit_input(const std::vector<kernel::ImageContent>& images, const StepInput& in);
    void requeue(std::vector<InboxEntry> taken);
    // Takes the step's input through the pre-step chain and commits it; the stop reason when the
    // turn ends before the step's request.
    plexus::Async<std::optional<StopReason>> take_input();
    void commit_step_input(PreStepChain&& pre);
    // The stop reason when the step ends the turn.
    plexus::Async<std::optional<StopReason>> step();
    plexus::Async<std::optional<StopReason>> after_step();
    plexus::Async<TurnOutcome> finish(StopReason stop);
    // The steps from turn_start on; none when something threw.
    plexus::Async<std::optional<StopReason>> steps();
    plexus::Async<void> settle_logged(std::shared_ptr<TurnSettlingHandler> handler);
    void log_failure(std::string_view what, std::string_view error) const;
    // Runs `work`, logging what it throws.
    template <typename F>
    void shielded(std::string_view what, F&& work);

    std::shared_ptr<const AgentLoopDriver> driver_;
    AgentRef agent_;
    plexus::Context ctx_;
    Session& session_;
    std::shared_ptr<const diagnostics::SpanData> span_;
    // Taken once in `run`, so every step of the turn talks to the same back end.
    std::shared_ptr<capabilities::provider::Provider> provider_;
    async::CancelToken token_;
    TurnOutcome outcome_;
    std::uint64_t turn_ = 0;
    // Sequence number of this turn's start record, from which `finish` reads the log. The initial
    // 1 keeps the subtraction there from wrapping while no start is logged.
    std::uint64_t turn_start_seq_ = 1;
    // Raised only once a step's input is committed, so a turn that ends in its first `take_input`
    // reports 0 steps.
    std::uint32_t step_ = 0;
    std::uint32_t total_calls_ = 0;
    // From the latest reply that reported usage; a reply without figures leaves the earlier value
    // standing.
    std::uint32_t prompt_tokens_ = 0;
    // Set when a handler calls the round limit while work is still pending. The next step is then
    // the last: it takes no new input, runs with tools disabled, and the turn stops with this
    // value unless that step ends it in another way.
    std::optional<StopReason> closing_;
    std::chrono::steady_clock::time_point started_;
    // The calls and the truncation flag of the last step are what `after_step` reads to tell
    // whether another step is due.
    std::vector<kernel::ToolCall> step_calls_;
    bool step_truncated_ = false;
    // True while the step answers a nudge; an empty reply then ends the turn as stopped instead of
    // as a failure.
    bool nudge_ = false;
};

// Falls back to a made-up name such as `agent-7` when there is no registry or the sender is no
// longer in it.
std::string Turn::peer_name(std::uint64_t id) const {
    if (auto registry = service::lookup_agents(ctx_.core(), ctx_.realm()))
        if (AgentRef other = agent::registry_get(*registry, id)) return other->session()->id();
    return "agent-" + std::to_string(id);
}

void Turn::commit_input(const std::vector<kernel::ImageContent>& images, const StepInput& in) {
    using kernel::session::InjectionOrigin;
    // Only a person's input becomes a user message, and only there are the images logged. The
    // other senders become injections whose origin tells them apart. The last branch takes the
    // sender type that is left and needs its `name`.
    std::visit(
        [&](const auto& sender) {
            using S = std::decay_t<decltype(sender)>;
            if constexpr (std::is_same_v<S, FromPerson>) {
                commit(ev::UserMessage{turn_, in.text, images});
            } else if constexpr (std::is_same_v<S, ContinuationMarker>) {
                commit(ev::Injected{turn_, in.text, InjectionOrigin::simple(Kind::Continuation)});
            } else if constexpr (std::is_same_v<S, NudgeMarker>) {
                commit(ev::Injected{turn_, in.text, InjectionOrigin::simple(Kind::InternalNudge)});
            } else if constexpr (std::is_same_v<S, FromAgent>) {
                commit(ev::Injected{turn_, in.text, InjectionOrigin::peer(peer_name(sender.id), false)});
            } else {
                commit(ev::Injected{turn_, in.text, InjectionOrigin::peer(sender.name, true)});
            }
        },
        in.sender);
}

// Taken entries go back to the front of the inbox exactly as they were, ahead of newer input.
void Turn::requeue(std::vector<InboxEntry> taken) { agent::requeue_front(*agent_, std::move(taken)); }

// Takes input from the inbox, lets the pre-step chain rewrite it and only then commits it. Nothing
// taken reaches the log before the chain has run, which is what allows a cancelled step to put its
// entries back.
plexus::Async<std::optional<StopReason>> Turn::take_input() {
    const bool first = step_ == 0;
    std::vector<InboxEntry> taken;
    std::optional<InboxMessage> message;
    PreStepChain pre;
    // A closing step leaves the inbox alone, so newer input waits for a later turn.
    if (!closing_) {
        taken = agent::take_step_input(*agent_);
        for (const InboxEntry& entry : taken) {
            if (const auto* d = std::get_if<Delivery>(&entry)) pre.injections.push_back(*d);
            else message = std::get<InboxMessage>(entry);
        }
    }
    const bool took = !taken.empty();
    if (message) {
        pre.attachments = message->images;
        pre.input = StepInput{message->text, message->sender};
        // The structured field a front end attached (a reply note, a context) is logged in the
        // message's turn, ahead of it, so that a later read of the log finds the two together.
        if (message->extra)
            pre.injections.push_back(Delivery{*message->extra, kernel::session::InjectionOrigin::simple(Kind::Continuation)});
    }
    pre.turn = turn_;
    pre.step = step_ + 1;
    pre.first_step = first;
    // `pre` is moved into the chain and lost if the chain throws, so this copy keeps the input as
    // it was taken.
    std::optional<PreStepChain> given;
    if (took) given = pre;
    std::exception_ptr failed;
    try {
        // A later step without new input skips the chain, so its handlers run for the first step
        // and for fresh input only.
        if (first || took) {
            auto timer = timed("pre_step");
            // The end of the chain: what the last handler passes on comes back unchanged.
            plexus::Terminal<PreStepChain> identity = [](PreStepChain p) -> plexus::Async<PreStepChain> {
                co_return p;
            };
            pre = co_await plexus::event::run_chain<PreStepChain>(driver_->context, std::move(pre),
                                                                  std::move(identity));
            prep_timer::returned(timer);
        }
        const std::string input_text = pre.input ? pre.input->text : std::string();
        // The chain can suspend long enough for a cancel to arrive. Only a later step gives its
        // input back here; a first step goes on to commit it, so the log shows what the cancelled
        // turn was asked.
        if (took && !first && token_.is_cancelled()) {
            given.reset();  // back in the inbox, so not in the transcript as well
            // `exchange` empties `taken` before the event goes out, so the `Cancelled` handler
            // below cannot requeue the same entries a second time.
            requeue(std::exchange(taken, {}));
            emit_agent(InputRequeued{input_text, agent_->id(), turn_, true});
            co_return StopReason::Cancelled;
        }
        if (took) emit_agent(InputAccepted{input_text, agent_->id(), turn_, !first});
        // A refusal returns before the commit, so the refused input does not enter the log; the
        // refusal text becomes the outcome's message.
        if (pre.refusal) {
            outcome_.message = *pre.refusal;
            co_return StopReason::PromptRejected;
        }
        // The inbox can have been emptied since `run` looked. A first step that took nothing then
        // ends the turn without a request.
        if (first && !took) co_return StopReason::Stopped;
        if (first) {
            // What TurnStarting's handlers deliver goes into this step.
            const std::size_t before = agent::inbox_len(*agent_);
            emit_loop(TurnStarting{input_text, turn_});
            // Entries queued before the event stay for a later step: with 2 waiting beforehand,
            // only deliveries from index 2 on are taken.
            for (Delivery& d : agent::take_deliveries_from(*agent_, before)) pre.injections.push_back(std::move(d));
        }
    } catch (const async::Cancelled&) {
        // A dropped turn gives back what it took, for whoever runs the agent next.
        if (!taken.empty()) requeue(std::move(taken));
        throw;
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // The turn ends with this failure; what was taken stays in the transcript as it was given.
        if (given) commit_step_input(std::move(*given));
        std::rethrow_exception(failed);
    }
    commit_step_input(std::move(pre));
    co_return std::nullopt;
}

// Injections go in ahead of the message, so the model reads the context first. `nudge_` is cleared
// on each call; otherwise a step that only answers tool results would still count as answering an
// earlier nudge.
void Turn::commit_step_input(PreStepChain&& pre) {
    for (Delivery& d : pre.injections) commit(ev::Injected{turn_, std::move(d.text), std::move(d.origin)});
    nudge_ = false;
    if (pre.input) {
        nudge_ = std::holds_alternative<NudgeMarker>(pre.input->sender);
        commit_input(pre.attachments, *pre.input);
    }
}

// Runs one round of input, request, reply and tool calls, committing each part before the next one
// depends on it. When it returns a stop reason, no `StepEnd` is logged for the round.
plexus::Async<std::optional<StopReason>> Turn::step() {
    std::optional<StopReason> stopped = co_await take_input();
    if (stopped) co_return stopped;
    ++step_;
    commit(ev::StepStart{turn_, step_});
    // `step_` already counts the closing step, so the text names the rounds before it: closing in
    // step 6 says 5. The note must be committed before the assembly below to be part of the
    // request.
    if (closing_)
        commit(ev::Injected{turn_, closing_text(step_ - 1),
                            kernel::session::InjectionOrigin::simple(Kind::Reminder)});

    agent_request::Assembled assembled;
    {
        auto timer = timed("request_assemble");
        assembled = agent_request::assemble(ctx_, session_);
        prep_timer::returned(timer);
    }
    // Runs before anything is sent, so a broken invariant ends the turn without a provider call.
    if (driver_->verify_log_invariant) {
        if (auto broken = agent_request::check_log_invariant(assembled, session_)) {
            outcome_.message = *broken;
            co_return StopReason::InvariantViolated;
        }
    }
    // Logged ahead of the call, so the header is there even when the request is cancelled or
    // fails.
    commit(ev::RequestHeader{turn_, step_, std::string(provider_->model()),
                             step_ == 1 ? kernel::session::RequestReason::Series
                                        : kernel::session::RequestReason::Append});
    if (token_.is_cancelled()) co_return StopReason::Cancelled;

    LlmRequest request;
    request.request.messages = std::move(assembled.messages);
    request.request.tools = std::move(assembled.tools);
    request.provider = provider_;
    request.session = agent_->session();
    request.context = ctx_;
    request.turn = turn_;
    request.step = step_;
    request.tools_disabled = closing_.has_value();
    request.started = std::chrono::steady_clock::now();
    request.nudge = nudge_;
    // Copied out because `request` is moved into the pipeline, while the reply's duration is
    // measured from this point.
    const auto request_start = request.started;
    auto pipeline = agent_request::request_pipeline(std::move(request), driver_);
    Result<LlmResult> answered = co_await async::with_cancel(token_, std::move(pipeline));
    // The token is checked again because an answer can arrive together with a cancel. Such an
    // answer is dropped uncommitted; what was streamed of it may still be saved by `finish`.
    if (!answered || token_.is_cancelled()) co_return StopReason::Cancelled;

    if (auto* failed = std::get_if<LlmRequestError>(&*answered)) {
        // Stored for every failure; `ending_request_failure` later leaves it out of the turn end
        // if the turn stopped well.
        outcome_.request_error = *failed;
        if (failed->empty_reply && nudge_) co_return StopReason::Stopped;
        // Returns before `message` is set. `ending_request_failure` sees that and keeps the error
        // text in the failure record instead.
        if (failed->rate_limit) {
            commit(ev::RateLimitPaused{turn_, *failed->rate_limit});
            co_return StopReason::RateLimited;
        }
        outcome_.message = failed->message;
        co_return failed->code == "stream_idle_timeout" ? StopReason::Timeout : StopReason::ProviderError;
    }

    LlmReply& reply = std::get<LlmReply>(*answered);
    if (reply.usage.reported) {
        commit(ev::Usage{turn_, step_, reply.usage.tokens});
        prompt_tokens_ = reply.usage.tokens.prompt;
    }
    kernel::MessageMeta meta = message_meta::build(session_, provider_->context_window(), reply, turn_, step_,
                                                   std::chrono::steady_clock::now() - request_start);
    commit(ev::AssistantMessage{turn_, step_, reply.text, reply.reasoning, reply.tool_calls, reply.reasoning_blocks,
                                std::move(meta)});
    emit_loop(ReplyReceived{reply.text, reply.reasoning, reply.tool_calls, turn_, step_});
    // A reply that holds only tool calls does not erase earlier text, so the outcome carries the
    // last non-empty reply.
    if (!reply.text.empty()) outcome_.reply = reply.text;
    total_calls_ += static_cast<std::uint32_t>(reply.tool_calls.size());
    step_calls_ = reply.tool_calls;
    step_truncated_ = reply.truncated;

    if (!step_calls_.empty()) {
        std::vector<kernel::ToolResult> results;
        // Calls made in a closing step are not run, yet each one gets an error result, so no call
        // in the log is left without its answer.
        if (closing_) {
            for (const kernel::ToolCall& call : step_calls_)
                results.push_back(kernel::ToolResult{call.id, std::string(agent_loop::kNotExecutedText), {}, true});
        } else {
            ToolBatch batch{step_calls_, driver_->working_dir, token_, turn_, step_};
            plexus::Context agent_ctx = ctx_;
            // The default end of the chain runs the calls through `sequential_tool_batch`;
            // handlers of the chain sit in front of it. The context is captured by value, so the
            // lambda does not refer back to this frame.
            plexus::Terminal<ToolBatchChain> terminal = [agent_ctx](ToolBatch b) {
                return exec::sequential_tool_batch(std::move(b), agent_ctx);
            };
            results = co_await plexus::event::run_chain<ToolBatchChain>(driver_->context, std::move(batch),
                                                                        std::move(terminal));
        }
        for (kernel::ToolResult& result : results) {
            // Must come before the event, which moves the result away.
            commit(ev::ToolResultLogged{turn_, step_, result.call_id, result.output, result.is_error, result.images});
            emit_loop(ToolFinished{std::move(result)});
        }
    }
    commit(ev::StepEnd{turn_, step_, static_cast<std::uint32_t>(step_calls_.size())});
    auto executor = co_await boost::asio::this_coro::executor;
    // Yields once per step, so a turn whose awaits all finish at once does not keep other work off
    // the executor.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return std::nullopt;
}

// The order of the checks sets their priority: a cancel beats the closing step, that beats the
// handlers, and the driver's own limit comes last.
plexus::Async<std::optional<StopReason>> Turn::after_step() {
    if (token_.is_cancelled()) co_return StopReason::Cancelled;
    if (closing_) co_return *closing_;
    // Another step is due when tool results await an answer, the reply was cut off or new input
    // has arrived.
    const bool pending = !step_calls_.empty() || step_truncated_ || agent::inbox_has_pending(*agent_);
    RoundEnd round{turn_, step_, total_calls_, prompt_tokens_, std::chrono::steady_clock::now() - started_, pending};
    std::optional<StopReason> decision;
    for (const auto& handler : plexus::event::collect<RoundEndHandler>(ctx_.core().bus, plexus::type_key<RoundEnd>(),
                                                                       ctx_.realm())) {
        // Handlers are asked one after another, and the first decision wins; those behind it are
        // not asked.
        decision = co_await handler->decide(round);
        if (decision) break;
    }
    if (decision) {
        // With work left, the limit grants one more step for a final answer: decided after step 5,
        // step 6 closes the turn. With nothing pending, the turn ends at once.
        if (*decision == StopReason::MaxRounds && pending) {
            closing_ = StopReason::MaxRounds;
            co_return std::nullopt;
        }
        co_return *decision;
    }
    if (!pending) co_return StopReason::Stopped;
    // A limit of 0 switches this fuse off. With 3, pending work carries the turn past steps 1 and
    // 2 and ends it after step 3, without a closing step.
    if (driver_->max_rounds == 0 || step_ < driver_->max_rounds) co_return std::nullopt;
    co_return StopReason::RunawayFuse;
}

// Fills in the totals first because the settling handlers are given the outcome. A partial reply
// is committed before they run, and the turn end after they have all finished.
plexus::Async<TurnOutcome> Turn::finish(StopReason stop) {
    outcome_.stop = stop;
    outcome_.steps = outcome_.rounds = step_;
    outcome_.tool_calls = total_calls_;
    // A cancelled turn without a recorded interruption skips this block and logs neither partial
    // text nor an interruption.
    if (stop == StopReason::Cancelled && agent::take_interruption(*agent_)) {
        std::string text, reasoning;
        // Rebuilds the text streamed in the last step before the cut. A resetting checkpoint
        // discards what came before it, and a complete assistant message clears both strings
        // because it is already logged in full. Chunks "Hel", "lo", a reset and "Hi" leave "Hi".
        for (const LogRecord& r : session::events_since(session_, turn_start_seq_ - 1)) {
            if (kernel::session::event_turn(r.event) != turn_) continue;
            if (const auto* c = std::get_if<ev::AssistantChunk>(&r.event); c && c->round == step_) {
                (c->reasoning ? reasoning : text) += c->delta;
            } else if (const auto* cp = std::get_if<ev::ReplyCheckpoint>(&r.event);
                       cp && cp->round == step_ && cp->reset) {
                text.clear();
                reasoning.clear();
            } else if (const auto* m = std::get_if<ev::AssistantMessage>(&r.event); m && m->round == step_) {
                text.clear();
                reasoning.clear();
            }
        }
        // An interruption before any text leaves no partial reply, but is itself still logged.
        if (!text.empty() || !reasoning.empty()) commit(ev::PartialReply{turn_, step_, text, reasoning});
        commit(ev::Interrupted{turn_, driver_->undo_cancelled});
    }
    auto handlers = plexus::event::collect<TurnSettlingHandler>(driver_->context.core().bus,
                                                                plexus::type_key<TurnSettling>(),
                                                                driver_->context.realm());
    if (!handlers.empty()) {
        namespace asio = boost::asio;
        auto executor = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(executor, settle_logged(handlers[0]), asio::deferred));
        std::vector<Op> ops;
        // Deferred operations do not start until the group is awaited. The handlers then run
        // concurrently, and the turn waits for the slowest of them.
        for (const auto& handler : handlers) ops.push_back(asio::co_spawn(executor, settle_logged(handler), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    }
    // Whatever a handler of these does, the turn ends and the agent is idle again.
    shielded("committing the turn end",
             [&] { commit(ev::TurnEnd{turn_, stop, outcome_.message, ending_request_failure(outcome_, stop)}); });
    // Each closing action is shielded by itself, so a failed commit prevents neither the
    // announcement nor the reset.
    shielded("announcing the turn end", [&] { emit_loop(TurnEnded{outcome_}); });
    shielded("resetting the agent", [&] { agent::reset_cancel(*agent_); });
    co_return outcome_;
}

// Logs and swallows a handler's failure so that the turn end still follows; a `Cancelled` is
// passed on unlogged.
plexus::Async<void> Turn::settle_logged(std::shared_ptr<TurnSettlingHandler> handler) {
    try {
        co_await handler->settle(outcome_);
    } catch (const async::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        log_failure("a turn-settling handler failed", e.what());
    } catch (...) {
        log_failure("a turn-settling handler failed", kUnknownException);
    }
}

void Turn::log_failure(std::string_view what, std::string_view error) const {
    QV_ERROR(kLoopTarget, what, {"session_id", session_.id()}, {"turn", turn_}, {"step", step_}, {"error", error});
}

template <typename F>
void Turn::shielded(std::string_view what, F&& work) {
    // For synchronous work only, since `work` is not awaited. No exception gets past this point,
    // `Cancelled` included.
    try {
        work();
    } catch (const std::exception& e) {
        log_failure(std::string("failed ") + std::string(what), e.what());
    } catch (...) {
        log_failure(std::string("failed ") + std::string(what), kUnknownException);
    }
}

// The early returns come before a turn number is claimed and before anything is committed here.
// Once `steps` runs, every result except a `Cancelled` goes on to `finish`.
plexus::Async<TurnOutcome> Turn::run() {
    outcome_.session_id = session_.id();
    auto llm = service::lookup_llm(ctx_.core(), ctx_.realm());
    if (!llm || !llm->backend()) {
        outcome_.stop = StopReason::ProviderError;
        outcome_.message = "no llm provider";
        co_return outcome_;
    }
    provider_ = llm->backend();
    if (!agent::inbox_has_pending(*agent_)) co_return outcome_;

    Agent& a = *agent_;
    agent::begin_turn(a);
    // A leftover cancel with nothing to run is cleared here, because this path does not reach the
    // reset in `finish`.
    if (agent::is_cancelled(a) && !agent::inbox_has_pending(a)) {
        agent::reset_cancel(a);
        co_return outcome_;
    }
    token_ = agent::cancel_token(a);
    {
        auto timer = timed("turn_begin");
        prep_timer::returned(timer);
    }
    // Claimed ahead of the first commit, since the turn's records carry this number.
    turn_ = session_.turn() + 1;
    session_.advance_turn(turn_);
    outcome_.turn = turn_;
    started_ = std::chrono::steady_clock::now();

    // A tool, handler or provider that throws ends the turn like any failure: turn_end is
    // committed, TurnEnded announced and the agent is idle again. Only a dropped turn
    // (`Cancelled`) stops where it stands.
    std::optional<StopReason> stop;
    std::string failure;
    try {
        stop = co_await steps();
    } catch (const async::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = kUnknownException;
    }
    // `steps` returns only with a reason, so an empty one here means that an exception was caught.
    if (!stop) {
        log_failure("the turn failed", failure);
        outcome_.message = std::string(agent_loop::kInternalErrorPrefix) + failure;
        stop = StopReason::InternalError;
    }
    co_return co_await finish(*stop);
}

plexus::Async<std::optional<StopReason>> Turn::steps() {
    turn_start_seq_ = commit(ev::TurnStart{turn_});
    for (;;) {
        std::optional<StopReason> stop = co_await step();
        // Asked only when the step itself did not end the turn; an empty answer here starts the
        // next round.
        if (!stop) stop = co_await after_step();
        if (stop) co_return stop;
    }
}

plexus::Async<TurnOutcome> run_turn_task(std::shared_ptr<const AgentLoopDriver> driver, AgentRef agent) {
    // This frame owns the turn while `run` is suspended, which it needs because `run` works
    // through `this`.
    auto turn = std::make_shared<Turn>(std::move(driver), std::move(agent));
    co_return co_await turn->run();
}

class AgentLoopPlugin final : public plexus::Plugin {
public:
    std::string_view id() const override { return "agent-loop"; }
    std::vector<std::string_view> requires_seams() const override { return {"llm", "tools"}; }
    std::vector<std::string_view> uses() const override {
        return {"system-prompt", "session-projections", "tool-driver", "stream-recovery-progress"};
    }
    std::vector<std::string_view> fills() const override { return {"agent-loop"}; }
    std::string_view description() const override {
        return "the default turn driver: assemble from the log, request, execute tools, repeat";
    }
    plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) override {
        return agent_loop::mount(std::move(ctx), config);
    }
};

}  // namespace

plexus::Async<TurnOutcome> AgentLoopDriver::run_turn(AgentRef agent) {
    // The shared pointer keeps the driver alive for the whole turn, whoever else lets go of it.
    auto self = std::static_pointer_cast<const AgentLoopDriver>(shared_from_this());
    // Fetched in a statement of its own because `agent` is moved in the call below, where the
    // order of evaluating the arguments is not fixed.
    plexus::Context agent_ctx = agent->context();
    return plexus::context::scope(std::move(agent_ctx), run_turn_task(std::move(self), std::move(agent)));
}

namespace agent_loop {

std::shared_ptr<AgentLoopDriver> build_driver(const plexus::Context& ctx, const LoopRow& row) {
    auto driver = std::make_shared<AgentLoopDriver>(ctx);
    if (row.working_dir) {
        driver->working_dir = *row.working_dir;
    } else {
        std::error_code ec;
        // The `error_code` overload does not throw when the current directory cannot be read; the
        // driver then uses ".".
        driver->working_dir = std::filesystem::current_path(ec);
        if (ec) driver->working_dir = ".";
    }
    driver->stream_idle = budget(row.stream_idle_ms);
    // An unset first-content limit follows the idle limit: an idle value of 30,000 ms gives 30 s
    // for both. An explicit 0 switches it off on its own.
    driver->first_content = budget(row.stream_first_content_ms.value_or(row.stream_idle_ms));
    driver->max_rounds = row.max_rounds;
    driver->verify_log_invariant = row.verify_log_invariant;
    driver->undo_cancelled = row.undo_cancelled;
    return driver;
}

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<LoopRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto driver = build_driver(ctx, *row);
    // Reached only with a readable row, so a bad configuration returns its error before the seam
    // is filled.
    auto filled = plexus::service::fill<seams::AgentLoop>(ctx, std::static_pointer_cast<TurnDriver>(driver));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

std::shared_ptr<plexus::Plugin> plugin() { return std::make_shared<AgentLoopPlugin>(); }

}  // namespace agent_loop

}  // namespace quorvel::harness
