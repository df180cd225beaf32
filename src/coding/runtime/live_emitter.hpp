// The live emitter: publishes a runtime's live events to its front end and its envelope sink, and
// keeps the pending client input ids and the latest goal progress for later readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/guarded.hpp"
#include "coding/runtime/live_event.hpp"

namespace quorvel::coding::parts {
struct RuntimeParts;
}  // namespace quorvel::coding::parts

namespace quorvel::coding::runtime {

struct RuntimeConfig;

struct LiveEmitter {
    async::Sender<LiveEvent> events;
    // Always the runtime generation; stamped on every envelope.
    std::shared_ptr<std::atomic<std::uint64_t>> generation_mirror;
    std::optional<async::Sender<LiveEnvelope>> envelope_sink;
    std::shared_ptr<Guarded<std::vector<std::string>>> pending_input_ids;
    std::shared_ptr<Guarded<std::shared_ptr<const GoalProgress>>> latest_goal_progress;
};

struct LiveEmitterEnds {
    LiveEmitter emitter;
    async::Receiver<LiveEvent> events;
};

// An emitter over a new event channel, generation 0, without an envelope sink.
LiveEmitterEnds new_live_emitter();

// Publishes one event; never fails and never waits. A closed subscriber loses it silently.
void emit_live_event(LiveEmitter& emitter, LiveEvent event);

// Publishes as the emitter does, from any thread, without keeping its subscribers' channels open:
// for work that may outlive the runtime, such as a stopped agent's late command answers.
struct DetachedPublisher {
    async::WeakSender<LiveEvent> events;
    std::optional<async::WeakSender<LiveEnvelope>> envelope_sink;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_mirror;

    void publish(LiveEvent event);
};
DetachedPublisher detached_publisher(const LiveEmitter& emitter);
// False when the sink is closed; the envelope is dropped then.
bool send_envelope(async::Sender<LiveEnvelope>& sink, LiveEnvelope envelope);

// An input delivered with a client input id waits for the engine's acknowledgement under it.
void add_pending_input(LiveEmitter& emitter, std::string client_input_id);
std::vector<std::string> pending_inputs(const LiveEmitter& emitter);
// Publishes, for every pending id in order, the engine's failure acknowledgement, and empties the list.
void close_pending_inputs(LiveEmitter& emitter);
// The forwarding filter: an engine acknowledgement (kinds 1 and 2) is forwarded only when its client
// input id is pending; every other event is.
bool forwards_engine_event(const LiveEmitter& emitter, const KernelEvent& event);

std::shared_ptr<const GoalProgress> latest_goal_progress(const LiveEmitter& emitter);

// What a binding header is built from: the parts and the configuration at their head.
struct BoundParts {
    const parts::RuntimeParts& parts;
    const RuntimeConfig& config;
    std::uint8_t mode = 0;
};

// The header of a binding envelope, built from the parts; none without parts.
std::optional<BindingHeader> binding_header(const std::optional<BoundParts>& bound);
// Publishes `SessionSwitched` with the binding, and to a sink as an envelope with the parts' header.
void emit_binding_envelope(LiveEmitter& emitter, const RuntimeBinding& binding,
                           const std::optional<BoundParts>& bound);
// Only with a sink: an envelope with the parts' header and `SessionSwitched` with the binding.
void emit_session_switched(LiveEmitter& emitter, const RuntimeBinding& binding, const BoundParts& bound);

}  // namespace quorvel::coding::runtime
