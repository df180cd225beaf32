// Publishing live events: the event channel, the envelope sink, pending input ids and goal progress.
#include "coding/runtime/live_emitter.hpp"

#include <algorithm>

#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/shared_handle.hpp"

namespace quorvel::coding::runtime {

namespace live_emitter_detail {
// The client input id of an engine acknowledgement (kinds 1 and 2), if the event is one.
const std::string* acknowledged_input(const KernelEvent& event) {
    // The pointer refers into the event and is valid only as long as that event lives.
    if (const auto* done = std::get_if<harness::frontend::CommandDone>(&event)) return &done->run_id;
    if (const auto* failed = std::get_if<harness::frontend::CommandFailed>(&event)) return &failed->run_id;
    return nullptr;
}
}  // namespace live_emitter_detail

LiveEmitterEnds new_live_emitter() {
    // The generation mirror, the pending ids and the goal progress sit behind shared pointers, so
    // copies of the emitter see the same values.
    auto [sender, receiver] = async::make_unbounded_channel<LiveEvent>();
    LiveEmitter emitter{std::move(sender), std::make_shared<std::atomic<std::uint64_t>>(0), std::nullopt,
                        std::make_shared<Guarded<std::vector<std::string>>>("pending input ids poisoned"),
                        std::make_shared<Guarded<std::shared_ptr<const GoalProgress>>>("goal projection poisoned")};
    return {std::move(emitter), std::move(receiver)};
}

// Bookkeeping comes before publishing, so a subscriber that receives an acknowledgement finds its
// id no longer pending. Ask forwards_engine_event before calling this: once the id is erased, the
// filter would reject the same acknowledgement.
void emit_live_event(LiveEmitter& emitter, LiveEvent event) {
    if (const KernelEvent* engine_event = transcript_kernel_event(event)) {
        if (const std::string* id = live_emitter_detail::acknowledged_input(*engine_event)) {
            auto ids = emitter.pending_input_ids->lock();
            // Removes every copy of the id, so one acknowledgement settles an id that was added
            // twice.
            std::erase(*ids, *id);
        }
    } else if (const auto* goal = std::get_if<live::GoalProgressChanged>(&event)) {
        *emitter.latest_goal_progress->lock() = goal->progress;
    }
    if (emitter.envelope_sink) {
        (void)emitter.events.try_send(event);
        // The plain channel was given a copy above, which leaves the event free to be moved here.
        // The generation is read at this moment, so the envelope carries the one current at
        // publishing.
        LiveEnvelope envelope{std::nullopt, std::move(event),
                              emitter.generation_mirror->load(std::memory_order_acquire), 0, 0};
        (void)send_envelope(*emitter.envelope_sink, std::move(envelope));
    } else {
        (void)emitter.events.try_send(std::move(event));
    }
}

void DetachedPublisher::publish(LiveEvent event) {
    // Unlike emit_live_event, this touches neither the pending ids nor the latest goal progress;
    // it only delivers.
    if (envelope_sink) {
        (void)events.try_send(event);
        LiveEnvelope envelope{std::nullopt, std::move(event), generation_mirror->load(std::memory_order_acquire), 0, 0};
        (void)envelope_sink->try_send(std::move(envelope));
    } else {
        (void)events.try_send(std::move(event));
    }
}

DetachedPublisher detached_publisher(const LiveEmitter& emitter) {
    // The channels are held weakly but the generation mirror is shared, so a late event is stamped
    // with the generation at publishing, not the one at detaching. A sink given to the emitter
    // afterwards is not picked up.
    DetachedPublisher publisher{emitter.events.downgrade(), std::nullopt, emitter.generation_mirror};
    if (emitter.envelope_sink) publisher.envelope_sink = emitter.envelope_sink->downgrade();
    return publisher;
}

bool send_envelope(async::Sender<LiveEnvelope>& sink, LiveEnvelope envelope) {
    return sink.try_send(std::move(envelope)) == async::TrySend::sent;
}

void add_pending_input(LiveEmitter& emitter, std::string client_input_id) {
    emitter.pending_input_ids->lock()->push_back(std::move(client_input_id));
}

// Returns a copy made under the lock, which may be out of date as soon as the caller reads it.
std::vector<std::string> pending_inputs(const LiveEmitter& emitter) { return *emitter.pending_input_ids->lock(); }

void close_pending_inputs(LiveEmitter& emitter) {
    std::vector<std::string> ids;
    // The list is swapped out in one statement, so its lock is released before the loop.
    // emit_live_event locks the same list for each acknowledgement, and would meet a lock still
    // held if the loop ran under it. With ids a and b pending, two failures go out, a first, while
    // an id added meanwhile stays pending for its own acknowledgement.
    ids.swap(*emitter.pending_input_ids->lock());
    for (auto& id : ids) {
        emit_live_event(emitter, transcript_event(harness::frontend::CommandFailed{
                                     std::move(id), harness::frontend::HandleError{harness::frontend::Withdrawn{}}}));
    }
}

bool forwards_engine_event(const LiveEmitter& emitter, const KernelEvent& event) {
    const std::string* id = live_emitter_detail::acknowledged_input(event);
    // Events that are not acknowledgements pass without taking the lock.
    if (!id) return true;
    auto ids = emitter.pending_input_ids->lock();
    return std::find(ids->begin(), ids->end(), *id) != ids->end();
}

std::shared_ptr<const GoalProgress> latest_goal_progress(const LiveEmitter& emitter) {
    return shared_handle(*emitter.latest_goal_progress);
}

std::optional<BindingHeader> binding_header(const std::optional<BoundParts>& bound) {
    if (!bound) return std::nullopt;
    BindingHeader header;
    const auto& session = bound->parts.session;
    // A live conversation is used only when no session id is stored, and its snapshot is shared.
    // Otherwise the loaded session's snapshot is copied into a new object, so the header does not
    // depend on the parts staying alive. With neither, the snapshot stays null.
    if (!session.session_id && session.live_conversation) {
        header.snapshot = session.live_conversation;
    } else if (session.loaded_session) {
        header.snapshot = std::make_shared<const kernel::SessionSnapshot>(session.loaded_session->session.snapshot);
    }
    header.mode = bound->mode;
    const auto& settings = bound->config.settings;
    // A selected model decides the provider name; the configured provider type stands in only
    // without one, and the model name is then left empty.
    header.provider = settings.model ? settings.model->provider : settings.provider_type;
    if (settings.model) header.model = settings.model->model;
    return header;
}

void emit_binding_envelope(LiveEmitter& emitter, const RuntimeBinding& binding,
                           const std::optional<BoundParts>& bound) {
    (void)emitter.events.try_send(live::SessionSwitched{binding});
    // The plain channel has been served by now. The envelope is built here rather than through
    // emit_live_event, which sends its envelopes without a header.
    if (!emitter.envelope_sink) return;
    LiveEnvelope envelope{binding_header(bound), live::SessionSwitched{binding},
                          emitter.generation_mirror->load(std::memory_order_acquire), 0, 0};
    (void)send_envelope(*emitter.envelope_sink, std::move(envelope));
}

void emit_session_switched(LiveEmitter& emitter, const RuntimeBinding& binding, const BoundParts& bound) {
    // Nothing goes to the plain event channel here, so without a sink the call has no effect;
    // emit_binding_envelope serves both.
    if (!emitter.envelope_sink) return;
    LiveEnvelope envelope{binding_header(bound), live::SessionSwitched{binding},
                          emitter.generation_mirror->load(std::memory_order_acquire), 0, 0};
    (void)send_envelope(*emitter.envelope_sink, std::move(envelope));
}

}  // namespace quorvel::coding::runtime
