// The events and chains a turn raises, and the records they carry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/cancel.hpp"
#include "harness/agent.hpp"
#include "harness/llm_reply.hpp"
#include "kernel/recovery_budget.hpp"
#include "kernel/request.hpp"
#include "kernel/stop_reason.hpp"
#include "kernel/tool_result.hpp"
#include "plexus/chain.hpp"

namespace quorvel::capabilities::provider {
// A forward declaration is enough for the `shared_ptr` in `LlmRequest`; code that calls the
// provider needs its full definition.
class Provider;
}

namespace quorvel::harness {

struct TurnOutcome {
    std::optional<LlmRequestError> request_error;
    std::string session_id;
    std::string reply;
    // For a turn ended by an exception, this is `kInternalErrorPrefix` plus the exception's text,
    // for example "internal error: disk full".
    std::optional<std::string> message;
    std::uint64_t turn = 0;
    std::uint32_t steps = 0;
    std::uint32_t rounds = 0;
    std::uint32_t tool_calls = 0;
    kernel::StopReason stop = kernel::StopReason::Stopped;
};

struct StepInput {
    std::string text;
    // Input built without a sender counts as coming from a person, so code that submits text for
    // another source must set this.
    Sender sender = FromPerson{};
};

// Payload and output are the same type, so a handler receives the whole step record and hands back
// a whole one. Fields it means to leave alone must be carried over into what it returns.
struct PreStepChain {
    using Payload = PreStepChain;
    using Output = PreStepChain;

    std::vector<kernel::ImageContent> attachments;
    std::vector<Delivery> injections;
    std::optional<StepInput> input;
    // Presence is what distinguishes a refusal: an engaged but empty string is still different
    // from no value.
    std::optional<std::string> refusal;
    std::uint64_t turn = 0;
    std::uint32_t step = 0;
    bool first_step = false;
};

struct InputAccepted {
    std::string text;
    std::uint64_t agent_id = 0;
    std::uint64_t turn = 0;
    bool follow_up = false;
};
// Has the same fields as `InputAccepted` but is a separate type, because subscriptions are
// selected by event type.
struct InputRequeued {
    std::string text;
    std::uint64_t agent_id = 0;
    std::uint64_t turn = 0;
    bool follow_up = false;
};

struct TurnStarting {
    std::string prompt;
    std::uint64_t turn = 0;
};

struct LlmRequest {
    kernel::ModelRequest request;
    std::shared_ptr<capabilities::provider::Provider> provider;
    std::shared_ptr<Session> session;
    std::optional<plexus::Context> context;
    std::uint64_t turn = 0;
    std::uint32_t step = 0;
    bool tools_disabled = false;
    // Starts as the clock's epoch, not the current time, so an elapsed time is meaningful only
    // after this has been set.
    std::chrono::steady_clock::time_point started{};
    // Copies of a request share this flag: setting it through one copy shows in the others. A
    // newly built request gets its own flag, starting at false, and the atomic allows access from
    // several threads.
    std::shared_ptr<std::atomic<bool>> regenerated = std::make_shared<std::atomic<bool>>(false);
    // Null until installed, so test it before use. Copies of the request share one budget, and
    // what one copy spends is gone for the others.
    std::shared_ptr<kernel::RecoveryBudget> recovery_budget;  // installed by a policy row
    bool nudge = false;
};

using LlmResult = std::variant<LlmReply, LlmRequestError>;

// A request failure can travel back through the chain as a value, since the output holds either a
// reply or an error. Handlers must check which one is present before reading it.
struct LlmRequestChain {
    using Payload = LlmRequest;
    using Output = LlmResult;
};

struct StreamChunk {
    std::string text;
    bool reasoning = false;
};

// The index is present in every event while id and name may be absent, so it is the field to use
// for telling apart several calls streamed in one reply.
struct ToolCallStreaming {
    std::string session_id;
    std::uint64_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;
};

struct ReplyReceived {
    std::string text;
    std::string reasoning;
    std::vector<kernel::ToolCall> tool_calls;
    std::uint64_t turn = 0;
    std::uint32_t step = 0;
};

struct ToolBatch {
    std::vector<kernel::ToolCall> calls;
    std::filesystem::path working_dir;
    async::CancelToken cancel;
    std::uint64_t turn = 0;
    std::uint32_t step = 0;
};

// Unlike `LlmRequestChain`, the output has no error alternative, so a handler that returns
// normally must express a failed call as a `ToolResult`.
struct ToolBatchChain {
    using Payload = ToolBatch;
    using Output = std::vector<kernel::ToolResult>;
};

struct ToolFinished {
    kernel::ToolResult result;
};

struct RoundEnd {
    std::uint64_t turn = 0;
    std::uint32_t step = 0;
    std::uint32_t tool_calls = 0;
    std::uint32_t prompt_tokens = 0;
    std::chrono::nanoseconds elapsed{};
    bool work_pending = false;
};

// Decision-sequence handler: no decision, or the reason that ends the turn.
class RoundEndHandler {
public:
    virtual ~RoundEndHandler() = default;
    // An empty optional leaves the decision open, while any engaged value ends the turn, even
    // `StopReason::Stopped`. The round is passed by reference, so it must stay alive until the
    // returned operation has finished.
    virtual plexus::Async<std::optional<kernel::StopReason>> decide(const RoundEnd& round) = 0;
};

// Concurrent settle handler, awaited before `turn_end` is committed.
class TurnSettlingHandler {
public:
    virtual ~TurnSettlingHandler() = default;
    // Handlers can overlap, so state they share needs its own synchronization. A slow one delays
    // the commit of `turn_end`, and the outcome is read-only here.
    virtual plexus::Async<void> settle(const TurnOutcome& outcome) = 0;
};

// Carries no data: it is the type key for settling subscriptions, while the handlers receive the
// `TurnOutcome` through `settle`.
struct TurnSettling {};

struct TurnEnded {
    TurnOutcome outcome;
};

namespace event {

// Decisions are taken in sequence, so the priority matters when several handlers could end the
// same turn.
plexus::LedgerTicket subscribe_round_end(const plexus::Context& ctx, std::shared_ptr<RoundEndHandler> handler,
                                         plexus::Priority priority = plexus::Priority::normal);
plexus::LedgerTicket subscribe_turn_settling(const plexus::Context& ctx, std::shared_ptr<TurnSettlingHandler> handler,
                                             plexus::Priority priority = plexus::Priority::normal);
// Removes a settling handler subscribed by id when the context's fiber ends.
inline plexus::LedgerTicket defer_unsubscribe_turn_settling(const plexus::Context& ctx, std::uint64_t id) {
    // Does not subscribe anything itself; the id must come from an earlier `TurnSettling`
    // subscription.
    return plexus::event::defer_unsubscribe<TurnSettling>(ctx, id);
}

// Chain subscriptions of the loop, each owned by the context's fiber.
inline plexus::LedgerTicket subscribe_tool_batch(const plexus::Context& ctx,
                                                 std::shared_ptr<plexus::ChainHandler<ToolBatchChain>> handler,
                                                 plexus::Priority priority = plexus::Priority::normal) {
    return plexus::event::subscribe_chain<ToolBatchChain>(ctx, std::move(handler), priority);
}
inline plexus::LedgerTicket on_request_pipeline(const plexus::Context& ctx,
                                                std::shared_ptr<plexus::ChainHandler<LlmRequestChain>> handler,
                                                plexus::Priority priority = plexus::Priority::normal) {
    return plexus::event::subscribe_chain<LlmRequestChain>(ctx, std::move(handler), priority);
}
// Takes no priority, unlike the other two chain helpers: handlers added here run at normal
// priority.
inline plexus::LedgerTicket subscribe_pre_step(const plexus::Context& ctx,
                                               std::shared_ptr<plexus::ChainHandler<PreStepChain>> handler) {
    return plexus::event::subscribe_chain<PreStepChain>(ctx, std::move(handler), plexus::Priority::normal);
}

// Cleanups for notification subscriptions made with plexus::event::subscribe.
inline plexus::LedgerTicket defer_unsubscribe_tool_finished(const plexus::Context& ctx, std::uint64_t id) {
    // The event type in the template argument must match the one the id was issued for, which is
    // why each event has its own helper.
    return plexus::event::defer_unsubscribe<ToolFinished>(ctx, id);
}
inline plexus::LedgerTicket defer_unsubscribe_turn_ended(const plexus::Context& ctx, std::uint64_t id) {
    return plexus::event::defer_unsubscribe<TurnEnded>(ctx, id);
}
inline plexus::LedgerTicket defer_unsubscribe_turn_starting(const plexus::Context& ctx, std::uint64_t id) {
    return plexus::event::defer_unsubscribe<TurnStarting>(ctx, id);
}

}  // namespace event

}  // namespace quorvel::harness
