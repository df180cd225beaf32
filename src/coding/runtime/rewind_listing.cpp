// Listing rewind points and preparing a rewind of the conversation: both read, neither writes.
#include <algorithm>
#include <memory>

#include "base/async/runtime.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/turn_checkpoint_hook.hpp"
#include "coding/parts/workspace_stores.hpp"
#include "coding/runtime/rewind_commands.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/session_log.hpp"

namespace quorvel::coding::runtime {

namespace rewind_listing_detail {

namespace ev = kernel::session::ev;
using kernel::session::EventRecord;

// The conversation revision is not compared here, because a listing request is what hands the
// revision out; prepare_rewind adds that test itself.
bool rewind_refused_as_busy(const RuntimeState& state, std::uint64_t generation) {
    return generation != state.generation || state.active_turn || state.turn_in_flight || state.quiesced ||
           state.keyed_progress.busy();
}

std::uint64_t user_prompts(const kernel::SessionSnapshot& snapshot) {
    return capabilities::session::snapshot::prompt_number(snapshot.messages);
}

}  // namespace rewind_listing_detail

// Both a session id and the workspace stores are needed. Callers must test the handle, since null
// is the normal answer for a session that is not persistent.
capabilities::session::RewindStoreHandle runtime_rewind_store(const parts::RuntimeParts& parts) {
    if (!parts.session.session_id || !parts.workspace_stores) return nullptr;
    return parts.workspace_stores->store;
}

std::set<std::uint64_t> compacted_turns(const std::vector<kernel::session::EventRecord>& events) {
    namespace d = rewind_listing_detail;
    std::set<std::uint64_t> out;
    for (const d::EventRecord& record : events) {
        const auto* compacted = std::get_if<d::ev::Compacted>(&record.event);
        if (!compacted) continue;
        // A compaction folds the records after `from` up to and including `through`.
        for (const d::EventRecord& start : events) {
            const auto* turn = std::get_if<d::ev::TurnStart>(&start.event);
            // The range is open below and closed above: with `from` 4 and `through` 9, a turn
            // starting at record 4 is kept out and one starting at 9 is included. The set absorbs
            // turns covered by several compactions.
            if (turn && start.seq > compacted->from && start.seq <= compacted->through) out.insert(turn->turn);
        }
    }
    return out;
}

RuntimeAnswer<UndoPlan> plan_conversation_rewind(const std::vector<kernel::session::EventRecord>& events,
                                                 std::uint64_t turn) {
    namespace d = rewind_listing_detail;
    // This has to be tested apart from the search below: the start record of a folded turn is
    // still in the log, so the search alone would find it and accept the turn.
    if (compacted_turns(events).contains(turn)) return RuntimeError::rewind_point_unavailable(turn);
    const auto start = std::find_if(events.begin(), events.end(), [&](const d::EventRecord& r) {
        const auto* s = std::get_if<d::ev::TurnStart>(&r.event);
        return s && s->turn == turn;
    });
    if (start == events.end()) return RuntimeError::rewind_point_unavailable(turn);

    UndoPlan plan;
    // The first user message of the turn supplies the prompt; a turn without one leaves the field
    // at its default.
    for (const d::EventRecord& r : events) {
        const auto* message = std::get_if<d::ev::UserMessage>(&r.event);
        if (message && message->turn == turn) {
            plan.prompt = message->text;
            break;
        }
    }
    // Both maxima are taken over the whole log, so the result does not depend on the last record
    // being the highest one.
    std::uint64_t highest_turn = 0;
    std::uint64_t highest_seq = 0;
    for (const d::EventRecord& r : events) {
        highest_turn = std::max(highest_turn, kernel::session::event_turn(r.event));
        highest_seq = std::max(highest_seq, r.seq);
    }
    // The rewind is simulated on a copy: a Rewound record pointing at the turn's start gets the
    // next free sequence number, and the ordinary replay then yields the target. Neither the
    // caller's records nor the stored log change.
    std::vector<d::EventRecord> extended = events;
    extended.push_back(d::EventRecord{
        d::ev::Rewound{highest_turn, start->seq, kernel::session::RewindScope::Conversation}, highest_seq + 1, 0});
    plan.target = capabilities::session::history_from_records(extended);
    // The taken-back prompt is the one after those that remain. If the target keeps 2 prompts and
    // the full history has 5, the plan says prompt 3 of 5.
    plan.prompt_number = d::user_prompts(plan.target) + 1;
    plan.prompt_count = d::user_prompts(capabilities::session::history_from_records(events));
    return plan;
}

async::Task<void> list_rewind_points(RuntimeState& state, command::RewindPoints& request) {
    namespace d = rewind_listing_detail;
    if (d::rewind_refused_as_busy(state, request.generation)) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    auto listing = std::make_shared<RewindListing>();
    // Generation and revision are recorded before the first suspension. If either moves on while
    // the store is read, a later request carrying these values is refused as busy instead of
    // acting on an outdated list.
    listing->generation = state.generation;
    listing->revision = state.conversation_revision;
    capabilities::session::RewindStoreHandle store = runtime_rewind_store(*state.parts);
    if (!store) {
        // A missing store is not an error here: the answer is an empty listing whose note gives
        // the reason.
        listing->note = CodeRewindNote{CodeRewindNote::NoPersistentSession{}};
        (void)request.reply.send(std::shared_ptr<const RewindListing>(std::move(listing)));
        co_return;
    }
    // Status and points are read in one blocking call, and the closure holds its own store handle
    // while it runs.
    auto read_store = [store] { return std::make_pair(store->status(), store->list_points()); };
    auto read = co_await async::spawn_blocking(std::move(read_store));
    const capabilities::session::RewindStoreStatus status = std::move(read.first);
    std::vector<RewindPoint> points = std::move(read.second);
    // A store failure fails the whole listing, while a disabled store or a failed setup only adds
    // a note further down.
    if (status.failure) {
        (void)request.reply.send(RuntimeError::reconfigure_failed(*status.failure));
        co_return;
    }
    auto log = co_await read_session_log(state);
    // An unreadable log leaves the points unfiltered and does not fail the listing; prepare_rewind
    // reads the log again and does report that error.
    if (log) {
        const std::set<std::uint64_t> compacted = compacted_turns(*log);
        // A point in a compacted turn is dropped only when it has no `before_tree`. One that has
        // it stays listed, although plan_conversation_rewind will refuse its turn.
        std::erase_if(points, [&](const RewindPoint& p) { return !p.before_tree && compacted.contains(p.turn_id); });
    }
    listing->points = std::move(points);
    using Availability = capabilities::session::RewindStoreStatus::Availability;
    if (status.availability == Availability::disabled) listing->note = CodeRewindNote{CodeRewindNote::Disabled{}};
    if (status.availability == Availability::setup_failed)
        listing->note = CodeRewindNote{CodeRewindNote::SetupFailed{status.setup_failure}};
    (void)request.reply.send(std::shared_ptr<const RewindListing>(std::move(listing)));
}

async::Task<void> prepare_rewind(RuntimeState& state, command::PrepareRewind& request) {
    namespace d = rewind_listing_detail;
    // The revision must match as well, because the plan is computed from the log and has to
    // describe the conversation the requester saw.
    if (d::rewind_refused_as_busy(state, request.generation) || request.revision != state.conversation_revision) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    auto log = co_await read_session_log(state);
    if (!log) {
        (void)request.reply.send(std::move(log).error());
        co_return;
    }
    const std::uint64_t turn = request.turn_id;
    auto plan_it = [&log, turn] { return plan_conversation_rewind(*log, turn); };
    auto plan = co_await async::spawn_blocking(std::move(plan_it));
    if (!plan) {
        (void)request.reply.send(std::move(plan).error());
        co_return;
    }
    (void)request.reply.send(std::make_shared<const UndoPlan>(std::move(*plan)));
}

}  // namespace quorvel::coding::runtime
