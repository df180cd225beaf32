// The projector: one agent's committed session events, stream chunks and status as front-end events.
#include "harness/handle/projector.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/guarded.hpp"
#include "harness/agent.hpp"
#include "kernel/message_assembly.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"

namespace quorvel::harness::handle {

namespace ev = kernel::session::ev;
using kernel::session::InjectionOrigin;
using kernel::session::NoticeKind;

namespace {

// Turns one session's commits, tool-call stream chunks and status changes into front-end events on
// a single sender. Commits enter through `project`, which drops foreign and repeated ones, fills
// gaps from the session log and passes each record to `project_locked`. What one record has to
// leave for a later one, such as the open tool batch or the pending compaction, sits in
// `ProjectorData` behind one lock, which the three handlers share. Status changes are only stored,
// and go out when the turn ends.
struct ToolBatchState {
    std::string id;
    Clock::MonoTime opened{};
    std::uint64_t calls = 0;
    std::uint64_t succeeded = 0;
};

// Changed only under the `ProjectorState::data` lock. A `TurnStart` resets it apart from
// `used_tokens` and `projected_through`, so a new field lasts one turn unless it is carried over
// there too.
struct ProjectorData {
    bool in_step = false;
    // Raised by an internal nudge and lowered at the next `StepEnd` or `TurnStart`; while it is
    // up, assistant chunks are not forwarded.
    bool suppress_text = false;
    std::optional<float> pending_compaction;  // the utilization a compacting notice announced
    // Remembers which round already had its usage sent, so that the reply closing the same round
    // does not send it again.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> last_round;  // (turn id, round)
    // The prompt size of the latest usage record, replaced each time and not summed.
    std::uint64_t used_tokens = 0;
    std::optional<ToolBatchState> batch;
    std::uint64_t turn = 0;  // the turn last seen beginning
    // Stored with the turn it was recorded in, which `TurnFinished` checks before attaching it.
    std::optional<frontend::StatusSnapshot> status;
    // Empty until the first commit is seen, which keeps "nothing projected yet" distinct from a
    // record with seq 0.
    std::optional<std::uint64_t> projected_through;  // seq of the last record projected
};

}  // namespace

class ProjectorState {
public:
    ProjectorState(std::string session_id, EventSender events, std::shared_ptr<std::atomic<bool>> reporting,
                   std::uint64_t context_window, plexus::Context ctx, const Clock& clock)
        : session_id(std::move(session_id)), events(std::move(events)), reporting(std::move(reporting)),
          context_window(context_window), ctx(std::move(ctx)), clock(clock) {}

    const std::string session_id;
    EventSender events;
    const std::shared_ptr<std::atomic<bool>> reporting;
    const std::uint64_t context_window;
    const plexus::Context ctx;
    const Clock& clock;
    Guarded<ProjectorData> data{"projector poisoned"};

    // The result of `try_send` is ignored on purpose: a refused event is dropped and the
    // projection carries on.
    void send(frontend::FrontEndEvent event) { (void)events.try_send(std::move(event)); }

    // A fraction and not a percentage: 50000 tokens in a window of 200000 give 0.25. It is not
    // capped, so 250000 give 1.25. A window of 0 yields 0 instead of a division by zero.
    float utilization(const ProjectorData& d) const {
        if (context_window == 0) return 0;
        return static_cast<float>(static_cast<double>(d.used_tokens) / static_cast<double>(context_window));
    }
    // A missing flag counts as down, so a projector created without one reports each rewrite
    // itself.
    bool reporting_up() const { return reporting && reporting->load(std::memory_order_acquire); }
};

namespace projector {

namespace {

struct DisplayCounts {
    std::uint64_t messages = 0;
    std::uint64_t tokens = 0;
};

// Counts the messages assembled for display and not the raw records, so the numbers match a
// conversation and not the log's length.
DisplayCounts display_counts(const std::vector<LogRecord>& records) {
    std::vector<kernel::Message> messages = kernel::message::assemble_for_display(records);
    return {messages.size(), kernel::message::estimate_tokens(messages)};
}

// The display conversation just before and just after the rewrite committed at `seq`.
std::pair<DisplayCounts, DisplayCounts> rewrite_counts(const ProjectorState& state, std::uint64_t seq) {
    AgentRef agent = agent::find_by_name(state.ctx.core(), state.ctx.realm(), state.session_id);
    // Without the agent there is no log to count, and both sides come back as zeros.
    if (!agent) return {};
    const Session& session = *agent->session();
    return {display_counts(session::events_before(session, seq)), display_counts(session::events_through(session, seq))};
}

// Runs while the projector lock is held, once per planned call. An unknown tool or a missing
// toolbox counts as serial, the cautious answer.
bool parallel_safe(const ProjectorState& state, const kernel::ToolCall& call) {
    std::shared_ptr<Toolbox> toolbox = service::lookup_tools(state.ctx.core(), state.ctx.realm());
    if (!toolbox) return false;
    kernel::ToolHandle tool = harness::seams::toolbox_find(*toolbox, call.name);
    if (!tool) return false;
    // Planning is only shown; a predicate that throws on the arguments leaves the call serial.
    try {
        return tool->is_parallel_safe(call.arguments);
    } catch (...) {
        return false;
    }
}

// Empty means the injection is not shown at all, which is the case for skills. `from` is filled
// for peers, and for the two member kinds it carries the member.
std::optional<frontend::InjectionShown> shown_injection(const ev::Injected& injected) {
    using Kind = InjectionOrigin::Kind;
    const InjectionOrigin& origin = injected.origin;
    frontend::InjectionShown shown{frontend::InjectionKind::Memory, injected.text, std::nullopt};
    switch (origin.kind) {
    case Kind::Skill: return std::nullopt;
    case Kind::Peer:
        shown.kind = frontend::InjectionKind::Peer;
        shown.from = origin.from;
        break;
    case Kind::Memory: shown.kind = frontend::InjectionKind::Memory; break;
    case Kind::Reminder: shown.kind = frontend::InjectionKind::Reminder; break;
    case Kind::Continuation:
    case Kind::InternalNudge: shown.kind = frontend::InjectionKind::Continuation; break;
    case Kind::CompactionSummary: shown.kind = frontend::InjectionKind::CompactionSummary; break;
    case Kind::PersonToMember:
        shown.kind = frontend::InjectionKind::ToMember;
        shown.from = origin.member;
        break;
    case Kind::TeamNote:
        shown.kind = frontend::InjectionKind::TeamNote;
        shown.from = origin.member;
        break;
    }
    return shown;
}

// Fills in the context gauge only. The prompt, completion and cached counts are left for the
// caller, since only a usage record has them.
frontend::Usage usage_event(const ProjectorState& state, const ProjectorData& d, std::uint64_t turn,
                            std::uint32_t round) {
    frontend::Usage usage;
    usage.turn_id = turn;
    usage.round = round;
    usage.context_window = state.context_window;
    usage.used_tokens = d.used_tokens;
    usage.utilization = state.utilization(d);
    return usage;
}

void project_notice(ProjectorState& state, ProjectorData& d, const ev::Notice& notice) {
    switch (notice.notice) {
    case NoticeKind::RateLimited: state.send(frontend::RateLimitNotice{std::nullopt, notice.detail}); return;
    case NoticeKind::StreamRecovered: state.send(frontend::StreamResumeNotice{}); return;
    case NoticeKind::ProviderRetry:
        // A retry notice without retry data has no attempt or backoff to show, so it falls through
        // to the plain text below.
        if (notice.retry) {
            state.send(frontend::RetryNotice{notice.retry->attempt, notice.retry->backoff_secs, notice.detail,
                                                 notice.retry->max_attempts});
            return;
        }
        break;
    case NoticeKind::OutputTruncated: state.send(frontend::TruncationNotice{}); return;
    case NoticeKind::Compacting: {
        const float at = state.utilization(d);
        // Kept so that the matching `CompactionFinished` carries the same utilization as its
        // origin, whichever record ends up closing the compaction.
        d.pending_compaction = at;
        state.send(frontend::CompactionStarted{at});
        return;
    }
    default: break;
    }
    state.send(frontend::NoticeText{notice.detail});
}

void project_rewrite(ProjectorState& state, ProjectorData& d, std::uint64_t seq) {
    // Taken before the flag is checked: if it stayed set when the runner's task reports, the next
    // ordinary record would close the same compaction a second time.
    std::optional<float> pending = std::exchange(d.pending_compaction, std::nullopt);
    if (state.reporting_up()) return;
    auto [before, after] = rewrite_counts(state, seq);
    frontend::CompactionFinished finished;
    // A rewrite that no notice announced uses the current utilization, which still rests on the
    // last usage record from before the rewrite.
    finished.origin = pending.value_or(state.utilization(d));
    // The counts are unsigned, so the comparison guards the subtraction: 12 messages before and 4
    // after give 8, while 3 before and 5 after give 0 instead of wrapping round.
    finished.removed = before.messages > after.messages ? before.messages - after.messages : 0;
    finished.tokens_before = before.tokens;
    finished.tokens_after = after.tokens;
    finished.ok = true;
    state.send(std::move(finished));
}

// The caller holds the data lock and has already moved `projected_through` to this record. Exactly
// one branch below handles the record; a type without a branch sends nothing of its own.
void project_locked(ProjectorState& state, ProjectorData& d, const EventCommitted& committed) {
    const SessionEvent& event = committed.event;
    const bool rewrite = std::holds_alternative<ev::Compacted>(event) || std::holds_alternative<ev::MessagesRewritten>(event);
    // A compaction that was announced but is followed by anything other than a rewrite is closed
    // here with only its origin set, before the record itself is projected. The driver thus gets
    // an end for each start, even when a second compacting notice follows the first.
    if (!rewrite && d.pending_compaction) {
        frontend::CompactionFinished closed;
        closed.origin = *d.pending_compaction;
        d.pending_compaction.reset();
        state.send(std::move(closed));
    }

    if (const auto* start = std::get_if<ev::TurnStart>(&event)) {
        // The used-token count measures the context, which outlives the turn.
        const std::uint64_t used = d.used_tokens;
        // The mark has to survive the reset. If it were lost, a late commit with a lower seq would
        // look new and be projected out of order.
        const std::optional<std::uint64_t> through = d.projected_through;
        d = ProjectorData{};
        d.projected_through = through;
        d.used_tokens = used;
        d.turn = start->turn;
        state.send(frontend::TurnStarted{start->turn});
    } else if (const auto* user = std::get_if<ev::UserMessage>(&event)) {
        // Only a message that arrives once a step has begun is steering; one that comes before the
        // turn's first step sends nothing.
        if (d.in_step) state.send(frontend::SteeringMessage{committed.seq, user->text, user->images});
    } else if (std::holds_alternative<ev::StepStart>(event)) {
        d.in_step = true;
    } else if (std::holds_alternative<ev::StepEnd>(event)) {
        // The in-step flag stays up until the next turn: a person's message committed between two
        // steps of a turn is steering.
        d.suppress_text = false;
        // A step without tool calls opened no batch and so sends no `StepFinished`.
        if (d.batch) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(state.clock.mono_now() - d.batch->opened);
            // The cast to milliseconds truncates, so 1999 microseconds become 1. The floor at 0
            // keeps a negative difference from turning into a huge unsigned number.
            state.send(frontend::StepFinished{d.batch->id, d.batch->calls, d.batch->succeeded,
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0))});
            d.batch.reset();
        }
    } else if (const auto* chunk = std::get_if<ev::AssistantChunk>(&event)) {
        // Drops reasoning as well as text, since the check comes before the two are told apart.
        if (d.suppress_text) return;
        if (chunk->reasoning) state.send(frontend::ReasoningDelta{chunk->delta});
        else state.send(frontend::TextDelta{chunk->delta});
    } else if (std::holds_alternative<ev::ReasoningDiscarded>(event)) {
        state.send(frontend::ReasoningDropped{});
    } else if (const auto* reply = std::get_if<ev::AssistantMessage>(&event)) {
        const std::pair<std::uint64_t, std::uint32_t> key{reply->turn, reply->round};
        // An empty `last_round` differs from any key. If the usage record for turn 3, round 1 came
        // first, the key is already (3, 1) and nothing is sent; otherwise the driver gets the
        // gauge without the per-call counts.
        if (d.last_round != key) {
            d.last_round = key;
            state.send(usage_event(state, d, reply->turn, reply->round));
        }
        if (!reply->tool_calls.empty()) {
            // Turn 3, round 1 gives "batch-3-1". The same id returns in `StepFinished`, which lets
            // the driver pair the plan with its outcome.
            std::string id = "batch-" + std::to_string(reply->turn) + "-" + std::to_string(reply->round);
            // The id is copied here because the next line moves it away. Timing starts at the
            // reply, so the elapsed time includes any wait before the tools start.
            d.batch = ToolBatchState{id, state.clock.mono_now(), reply->tool_calls.size(), 0};
            frontend::ToolCallsPlanned planned{std::move(id), {}};
            for (const kernel::ToolCall& call : reply->tool_calls)
                planned.calls.push_back({call.id, call.name, call.arguments, parallel_safe(state, call)});
            state.send(std::move(planned));
        }
    } else if (const auto* started = std::get_if<ev::ToolStarted>(&event)) {
        state.send(frontend::ToolStarted{started->call.id, started->call.name, started->call.arguments});
    } else if (const auto* result = std::get_if<ev::ToolResultLogged>(&event)) {
        // Results are counted against whichever batch is open, without matching call ids. With
        // three calls and one error, the step ends with 3 calls and 2 succeeded.
        if (d.batch && !result->is_error) ++d.batch->succeeded;
        state.send(frontend::ToolCallFinished{result->call_id, result->content, result->images, result->is_error});
    } else if (const auto* injected = std::get_if<ev::Injected>(&event)) {
        if (auto shown = shown_injection(*injected)) {
            // Text streamed after an internal nudge is held back until the step ends, although the
            // nudge itself is still shown as a continuation.
            if (injected->origin.kind == InjectionOrigin::Kind::InternalNudge) d.suppress_text = true;
            state.send(std::move(*shown));
        }
    } else if (const auto* notice = std::get_if<ev::Notice>(&event)) {
        project_notice(state, d, *notice);
    } else if (rewrite) {
        project_rewrite(state, d, committed.seq);
    } else if (const auto* usage = std::get_if<ev::Usage>(&event)) {
        // Set before `usage_event` reads it, so that the utilization sent belongs to this record
        // and not to the previous one.
        d.used_tokens = usage->usage.prompt;
        d.last_round = std::pair{usage->turn, usage->round};
        frontend::Usage out = usage_event(state, d, usage->turn, usage->round);
        out.prompt_tokens = usage->usage.prompt;
        out.completion_tokens = usage->usage.completion;
        out.cached_tokens = usage->usage.cached;
        state.send(out);
    } else if (const auto* paused = std::get_if<ev::RateLimitPaused>(&event)) {
        state.send(frontend::RateLimitNotice{paused->pause, {}});
    } else if (const auto* intervention = std::get_if<ev::PolicyIntervention>(&event)) {
        state.send(frontend::CredentialBlocked{intervention->intervention});
    } else if (const auto* end = std::get_if<ev::TurnEnd>(&event)) {
        // The order is fixed: the error, then the cancellation, then `TurnFinished` as the last
        // event of the turn.
        if (end->error) state.send(frontend::Error{*end->error, std::nullopt});
        if (end->stop == kernel::StopReason::Cancelled) state.send(frontend::TurnCancelled{});
        std::optional<frontend::StatusSnapshot> status;
        // A status recorded under another turn number is left out, so `TurnFinished` does not
        // carry an outdated one.
        if (d.status && d.status->turn == end->turn) status = d.status;
        std::optional<kernel::provider::ProviderError> failure = end->failure.optional();
        // The turn's own error text replaces the provider's message, so the failure reads the same
        // as the `Error` event sent just above.
        if (failure && end->error) failure->message = *end->error;
        state.send(frontend::TurnFinished{end->stop, end->turn, status, std::move(failure)});
    }
}

}  // namespace

std::shared_ptr<ProjectorState> create(std::string session_id, EventSender events,
                                       std::shared_ptr<std::atomic<bool>> compaction_reporting,
                                       std::uint64_t context_window, plexus::Context ctx) {
    return create(std::move(session_id), std::move(events), std::move(compaction_reporting), context_window,
                  std::move(ctx), system_clock());
}

std::shared_ptr<ProjectorState> create(std::string session_id, EventSender events,
                                       std::shared_ptr<std::atomic<bool>> compaction_reporting,
                                       std::uint64_t context_window, plexus::Context ctx, const Clock& clock) {
    return std::make_shared<ProjectorState>(std::move(session_id), std::move(events),
                                            std::move(compaction_reporting), context_window, std::move(ctx), clock);
}

void project(ProjectorState& state, const EventCommitted& committed) {
    if (committed.session_id != state.session_id) return;
    // Held until the function returns, through the sends as well; releasing it earlier would let
    // two commits interleave their events.
    auto data = state.data.lock();
    ProjectorData& d = *data;
    // Together with the catch-up below this makes each seq count once. With the mark at 4 and a
    // commit of 7, records 5 and 6 are projected from the log and then 7; when 5 and 6 are
    // published later, they end here.
    if (d.projected_through && committed.seq <= *d.projected_through) return;  // projected from the log already
    // Commits racing on one session may publish out of order; records between the mark and this
    // one are already in the log, so they are projected from there first, in seq order.
    if (d.projected_through && committed.seq > *d.projected_through + 1) {
        if (AgentRef agent = agent::find_by_name(state.ctx.core(), state.ctx.realm(), state.session_id)) {
            for (LogRecord& r : session::events_between(*agent->session(), *d.projected_through, committed.seq - 1)) {
                // Raised before the record is projected, because a `TurnStart` copies the mark
                // across its reset.
                d.projected_through = r.seq;
                project_locked(state, d, EventCommitted{state.session_id, r.event, r.seq, r.at});
            }
        }
    }
    d.projected_through = committed.seq;
    project_locked(state, d, committed);
}

void forward_stream_chunk(ProjectorState& state, const ToolCallStreaming& chunk) {
    if (chunk.session_id != state.session_id) return;
    auto data = state.data.lock();  // keeps the chunk in order with the projected events
    state.send(frontend::StreamProgress{chunk.arguments, chunk.id, chunk.name, chunk.index});
}

// Sends nothing. Only the latest status is kept, to be attached to the `TurnFinished` of the turn
// it was recorded in.
void record_status(ProjectorState& state, const AgentStatusChanged& changed) {
    if (changed.note.session_id != state.session_id) return;
    auto data = state.data.lock();
    data->status = frontend::StatusSnapshot{changed.note.status, data->turn};
}

// Each handler captures the shared pointer, so the state lives at least as long as any of the
// three subscriptions.
std::vector<plexus::LedgerTicket> subscribe(const plexus::Context& ctx, std::shared_ptr<ProjectorState> state) {
    std::vector<plexus::LedgerTicket> tickets;
    tickets.push_back(event::defer_unsubscribe_session_commit(
        ctx, event::on_session_commit(ctx, [state](const EventCommitted& e) { project(*state, e); })));
    tickets.push_back(plexus::event::on<ToolCallStreaming>(
        ctx, [state](const ToolCallStreaming& chunk) { forward_stream_chunk(*state, chunk); }));
    tickets.push_back(event::defer_unsubscribe_agent_status(
        ctx, event::subscribe_agent_status(ctx, [state](const AgentStatusChanged& e) { record_status(*state, e); })));
    return tickets;
}

}  // namespace projector

}  // namespace quorvel::harness::handle
