// The `llm-stream-recovery` row: keeps what a broken stream produced and, when that is safe, asks the
// model to continue from it.
#include <algorithm>
#include <map>

#include "base/async/clock_sleep.hpp"
#include "base/log.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/events.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/recovery.hpp"
#include "harness/plugins/stream_recovery_progress.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "harness/tool_call_chain.hpp"
#include "i18n/lookup.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::stream_recovery {

// Both starting events run the same reset, told apart from other kinds by whether `turn` was set.
// The turn is read from the event before the lock is taken, so the mutex covers only the work on
// the entries.
void on_committed(StreamRecoveryProgress& store, const EventCommitted& committed) {
    std::optional<std::uint64_t> turn;
    if (const auto* start = std::get_if<kernel::session::ev::TurnStart>(&committed.event)) turn = start->turn;
    else if (const auto* user = std::get_if<kernel::session::ev::UserMessage>(&committed.event)) turn = user->turn;
    std::lock_guard lock(store.mutex);
    if (turn) {
        // Indexing creates the entry for a session seen for the first time.
        RecoveryProgressEntry& entry = store.entries[committed.session_id];
        // The recovery count falls back to zero only when the turn number changes. A second user
        // message within turn 5 therefore clears the confirmed calls below but does not hand out
        // new recoveries.
        if (entry.turn != *turn) {
            entry.turn = *turn;
            entry.recoveries = 0;
        }
        entry.confirmed.clear();
        entry.reuse = false;
        entry.overflowed = false;
    } else if (std::holds_alternative<kernel::session::ev::TurnEnd>(committed.event)) {
        // Once the entry is gone, `tool_progress_complete` finds nothing for the session and
        // answers false.
        store.entries.erase(committed.session_id);
    }
}

namespace {

namespace rev = kernel::session::ev;
using i18n::TextMsg;
using i18n::TextMsgId;

constexpr std::string_view kStreamTarget = "quorvel_harness::recovery";

std::string localized(const TextMsg& msg) { return i18n::tr_text(msg).into_string(); }

// An empty string counts as blank too, since the search finds no other character in it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Every call of the turn's newest reply already ran, was confirmed, and logged a clean result.
bool tool_progress_complete(StreamRecoveryProgress& store, const Session& session, std::uint64_t turn) {
    // The records are held in a local for the whole check because `newest` points into them.
    const std::vector<LogRecord> records = session::log_events(session);
    const rev::AssistantMessage* newest = nullptr;
    // The loop runs to the end without stopping at a match, so the last reply of this turn wins.
    for (const LogRecord& r : records)
        if (const auto* m = std::get_if<rev::AssistantMessage>(&r.event); m && m->turn == turn) newest = m;
    // A turn without a reply, or whose newest reply asked for no tools, has no tool progress to
    // continue from.
    if (!newest || newest->tool_calls.empty()) return false;
    // Held through the comparison below, since `it` points into the shared map, which commits can
    // change.
    std::lock_guard lock(store.mutex);
    auto it = store.entries.find(session.id());
    // An entry that is missing, belongs to another turn or has overflowed cannot prove that every
    // call was confirmed, so the answer is false.
    if (it == store.entries.end() || it->second.turn != turn || it->second.overflowed) return false;
    for (const kernel::ToolCall& call : newest->tool_calls) {
        // Round and id must both match, so a confirmation from an earlier round does not count for
        // a call that happens to use the same id.
        const bool confirmed = std::any_of(it->second.confirmed.begin(), it->second.confirmed.end(), [&](const ConfirmedCall& c) {
            return c.round == newest->round && c.call.id == call.id;
        });
        // The log must hold the result as well. An error result or one with images does not count
        // as clean, so either makes the turn's progress incomplete.
        const bool logged = std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
            const auto* t = std::get_if<rev::ToolResultLogged>(&r.event);
            return t && t->turn == turn && t->round == newest->round && t->call_id == call.id && !t->is_error &&
                   t->images.empty();
        });
        // One unproven call is enough to refuse: with two calls and one clean result, the answer
        // is false.
        if (!confirmed || !logged) return false;
    }
    return true;
}

// Wraps the rest of the request pipeline and may run it several times for one request. The number
// of continuations lives in the shared store and not in this object, so it is counted per session
// and turn, and `on_committed` resets it when the turn changes.
class StreamRecovery final : public plexus::ChainHandler<LlmRequestChain> {
public:
    StreamRecovery(plexus::Context ctx, std::shared_ptr<StreamRecoveryProgress> store, std::uint32_t max, Clock& clock)
        : ctx_(std::move(ctx)), store_(std::move(store)), max_(max), clock_(clock) {}

    // Each pass runs the rest of the chain. Success is returned as it is; a failure first has its
    // partial reply logged, and then either leads to a wait, a continuation prompt and another
    // pass, or is returned. An interruption that ends here gets an explanation in front of its
    // message.
    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        const plexus::Context ctx = recovery::request_context(request, ctx_);
        bool continued = false;
        for (;;) {
            LlmResult result = co_await plexus::event::run_next(next, request);
            auto* error = std::get_if<LlmRequestError>(&result);
            if (!error) {
                // The recovered notice appears only if at least one continuation came before this
                // success, so ordinary requests stay quiet.
                if (continued)
                    recovery::commit_notice(ctx, kernel::session::NoticeKind::StreamRecovered,
                                            localized(TextMsg(TextMsgId::RecoveredFromTheInterrupted)));
                co_return result;
            }
            // The realm's session is preferred and the request's own is the fallback. Without
            // either there is no log to keep progress in, so the error is returned untouched.
            std::shared_ptr<Session> log = service::lookup_realm_session(ctx.core(), ctx.realm());
            if (!log) log = request.session;
            if (!log) co_return result;
            const std::uint64_t turn = log->turn();
            // Must be worked out before `keep_partial`. That call can log a reply without tool
            // calls for this turn, which would then be the newest one and make this check answer
            // false.
            const bool complete = tool_progress_complete(*store_, *log, turn);
            // Only a failure without an HTTP status and with one of these two codes counts as a
            // broken stream. The idle code is the one the stream watcher sets when its content
            // deadline passes.
            const bool interrupted = !error->status && (error->code == "stream_transport_interrupted" ||
                                                        error->code == "stream_idle_timeout");
            const bool partial = error->partial && !blank(error->partial->text);
            const bool tool_stream = error->saw_tool_stream;
            // Any sign of a tool call in the broken stream rules out continuing. Otherwise there
            // must be something to build on: partial text that is not blank, or finished tool
            // calls. Partial reasoning alone is not enough.
            const bool eligible = interrupted && !tool_stream && (partial || complete);
            // Done for every error that carries a partial reply, also when no continuation
            // follows, so the output stays in the log.
            keep_partial(ctx, *log, request, *error, turn);
            if (eligible) {
                std::optional<std::uint32_t> taken;
                {
                    // Checking the limit and counting the attempt happen under one lock, so two
                    // requests cannot take the same slot. The lock ends with this block, before
                    // anything is awaited.
                    std::lock_guard lock(store_->mutex);
                    RecoveryProgressEntry& entry = store_->entries[log->id()];
                    // The entry must belong to this turn; one just created by the lookup or left
                    // from another turn gives no attempt unless its number matches. A limit of
                    // zero allows none.
                    if (entry.turn == turn && entry.recoveries < max_) {
                        taken = entry.recoveries;
                        entry.recoveries += 1;
                        if (complete) entry.reuse = true;
                    }
                }
                if (taken) {
                    // The wait doubles and stops growing at eight seconds: slots 0, 1, 2 and 3
                    // wait 1, 2, 4 and 8 seconds, and slot 4 waits 8 again.
                    const auto delay = std::chrono::seconds(std::uint64_t{1} << std::min<std::uint32_t>(*taken, 3));
                    // The request's shared budget can still refuse after the row's own limit has
                    // agreed. The reason is then added to the error, which is returned without
                    // waiting.
                    if (auto refused = recovery::reserve_shared_budget(request, delay, "stream_continuation")) {
                        error->message = recovery::with_reason(error->message, *refused);
                        co_return result;
                    }
                    recovery::commit_notice(
                        ctx, kernel::session::NoticeKind::ProviderRetry,
                        localized(TextMsg(TextMsgId::ConnectionInterruptedProgressPreserved,
                                          {static_cast<std::uint64_t>(delay.count()), std::uint64_t{*taken} + 1,
                                           std::uint64_t{max_}})));
                    Result<void> slept = co_await async::sleep_on(clock_, delay);
                    // If the wait did not complete, the original error is returned and no
                    // continuation prompt is logged.
                    if (!slept) co_return result;
                    // The order matters: the partial reply is already in the log, the prompt
                    // follows it, and only then is the request reassembled for the next pass.
                    session::commit(ctx.core(), ctx.realm(), *log,
                                    rev::Injected{turn, std::string(policy::kStreamContinuationPrompt),
                                                  kernel::session::InjectionOrigin::simple(
                                                      kernel::session::InjectionOrigin::Kind::Continuation)});
                    recovery::reassemble_request(request, ctx);
                    continued = true;
                    continue;
                }
            }
            // Reached when the failure was not eligible or no slot was left. Errors that are not
            // interruptions keep their own message.
            if (interrupted) {
                QV_WARN(kStreamTarget, "stream continuation stopped", {"turn", turn}, {"max_recoveries", max_},
                        {"eligible", eligible}, {"unexecuted_tool_output", tool_stream});
                std::string why;
                // The first matching reason is used, so an unfinished tool call is named even if
                // there was also partial text. The original message stays below it on a new line.
                if (tool_stream) why = localized(TextMsg(TextMsgId::ResponseInterruptedWithIncomplete));
                else if (partial || complete) why = localized(TextMsg(TextMsgId::SafelyPreservableContentWas, {std::uint64_t{max_}}));
                else why = localized(TextMsg(TextMsgId::ResponseInterruptedWithoutEnough));
                error->message = why + "\n" + error->message;
            }
            co_return result;
        }
    }

private:
    // What the broken stream produced goes into the log as the round's reply, without tool calls.
    void keep_partial(const plexus::Context& ctx, Session& log, const LlmRequest& request, const LlmRequestError& error,
                      std::uint64_t turn) {
        if (!error.partial) return;
        const PartialReply& p = *error.partial;
        // This tests for empty and not for blank, so whitespace alone is still logged although it
        // does not make a continuation eligible.
        if (p.text.empty() && p.reasoning.empty() && p.reasoning_blocks.empty()) return;
        rev::AssistantMessage message{turn, request.step, p.text, p.reasoning, {}, p.reasoning_blocks, std::nullopt};
        // The metadata needs the backend's context window. Without a backend the reply is logged
        // without metadata instead of being lost.
        if (auto llm = service::lookup_llm(ctx.core(), ctx.realm()); llm && llm->backend()) {
            LlmReply as_reply;
            as_reply.text = p.text;
            as_reply.reasoning = p.reasoning;
            kernel::MessageMeta meta = message_meta::build(log, llm->backend()->context_window(), as_reply, turn,
                                                           request.step, std::chrono::steady_clock::now() - request.started);
            // Marks the logged reply as cut off by an error, so it can be told from one that
            // finished.
            meta.finish_reason = "error";
            message.meta = std::move(meta);
        }
        session::commit(ctx.core(), ctx.realm(), log, std::move(message));
    }

    plexus::Context ctx_;
    std::shared_ptr<StreamRecoveryProgress> store_;
    std::uint32_t max_;
    // Held by reference, so the clock must outlive this handler.
    Clock& clock_;
};

plexus::Async<Result<void>> mount_stream_recovery(plexus::Context ctx, const plexus::RowConfig& config, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<plexus::StreamRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto store = std::make_shared<StreamRecoveryProgress>();
    // Puts the record where other rows can reach it. The handler and the commit listener below use
    // this same object.
    auto filled = plexus::service::fill<seams::StreamRecoveryProgressSeam>(ctx, store);
    if (!filled) co_return std::move(filled).error();
    // The listener holds only a weak pointer, so the subscription does not keep the record alive,
    // and a commit that arrives after it is gone does nothing.
    std::weak_ptr<StreamRecoveryProgress> weak = store;
    auto on_commit = [weak](const EventCommitted& e) {
        if (auto s = weak.lock()) on_committed(*s, e);
    };
    // Ties the subscription to the row's context, which undoes it later.
    event::defer_unsubscribe_session_commit(ctx, event::on_session_commit(ctx, std::move(on_commit)));
    event::on_request_pipeline(ctx, std::make_shared<StreamRecovery>(ctx, store, row->max_recoveries, clock));
    co_return ok();
}

}  // namespace

}  // namespace quorvel::harness::stream_recovery

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> llm_stream_recovery_row(Clock& clock) {
    return make_row({"llm-stream-recovery", "keep what a broken stream produced and continue from it", {}, {},
                     {"stream-recovery-progress"}},
                    [&clock](plexus::Context ctx, const plexus::RowConfig& config) {
                        return stream_recovery::mount_stream_recovery(std::move(ctx), config, clock);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
