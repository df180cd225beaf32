// What a driver receives from an agent's runner: the front-end link's events, shared by the agent
// handle, the feed and every front end that speaks the link.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/json_value.hpp"
#include "harness/agent.hpp"
#include "harness/describe.hpp"
#include "harness/frontend_message.hpp"
#include "harness/session.hpp"
#include "kernel/message.hpp"
#include "kernel/session/event.hpp"
#include "kernel/stop_reason.hpp"

namespace quorvel::harness::frontend {

// ---- Events to the driver; the alternative's index is the event kind ----

// The system-prompt fragments and the conversation as a person sees it.
struct TranscriptView {
    std::vector<std::string> system_prompt;
    std::vector<kernel::Message> messages;
};

// The origin of a compaction the driver hears about: a `Compact` request's text, or the context
// utilization at which the agent loop announced one.
using CompactionOrigin = std::variant<std::optional<std::string>, float>;

// The agent's run status, remembered with the turn it was taken in.
struct StatusSnapshot {
    AgentStatus status = AgentStatus::Idle;
    std::uint64_t turn = 0;
};

struct TurnStarted {  // 0
    std::uint64_t turn = 0;
};
struct CommandDone {  // 1: `turn` is present when the answer carries a turn number (an interrupt's)
    std::string run_id;
    std::optional<std::uint64_t> turn;
};
struct CommandFailed {  // 2
    std::string run_id;
    HandleError error;
};
struct FeedEvent {  // 3: a committed record of a followed agent
    std::string name;
    LogRecord record;
};
struct FeedAttached {  // 4
    AgentDescription description;
};
struct FeedChildAdded {  // 5
    AgentDescription description;
};
struct RunFinished {  // 6: a command started for the driver has ended
    std::optional<std::string> run_id;
    std::optional<std::string> output;
    bool failed = false;
    bool inbox_pending = false;
};
struct FeedChildLeft {  // 7
    std::string name;
};
struct FeedStatus {  // 8
    std::string name;
    AgentStatus status = AgentStatus::Idle;
};
struct TextDelta {  // 9
    std::string text;
};
enum class InjectionKind : std::uint8_t {
    Peer,
    Memory,
    Reminder,
    Continuation,  // continuation and internal nudge alike
    CompactionSummary,
    ToMember,
    TeamNote,
};
struct InjectionShown {  // 10: `from` is the sender or member for the kinds that have one
    InjectionKind kind = InjectionKind::Peer;
    std::string text;
    std::optional<std::string> from;
};
struct StreamProgress {  // 11: a piece of a streamed tool call
    std::string text;
    std::optional<std::string> call_id;
    std::optional<std::string> tool;
    std::uint64_t index = 0;
};
struct PlannedCall {
    std::string id;
    std::string tool;
    std::string arguments;
    bool parallel_safe = false;
};
struct ToolCallsPlanned {  // 12
    std::string batch_id;
    std::vector<PlannedCall> calls;
};
struct StepFinished {  // 13
    std::string batch_id;
    std::uint64_t calls = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t elapsed_ms = 0;
};
struct ToolStarted {  // 14
    std::string call_id;
    std::string tool;
    std::string arguments;
};
struct ToolOutput {  // 15
    std::string label;
    std::string chunk;
};
struct ToolCallFinished {  // 16
    std::string call_id;
    std::string output;
    Images images;
    bool is_error = false;
};
struct CredentialBlocked {  // 17
    kernel::session::Intervention intervention;
};
struct Request {  // 18: a question to the driver; the payload keeps its members in written order
    std::string kind;
    config::OrderedJsonValue payload;
    std::uint64_t question_id = 0;
};
struct Usage {  // 19
    std::uint64_t turn_id = 0;
    std::uint32_t round = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t context_window = 0;
    std::uint64_t used_tokens = 0;
    float utilization = 0;
};
struct TranscriptSnapshot {  // 20
    TranscriptView transcript;
};
struct TurnFinished {  // 21
    kernel::StopReason stop = kernel::StopReason::Stopped;
    std::uint64_t turn_id = 0;
    std::optional<StatusSnapshot> status;
    // The model request failure that ended the turn, with its message.
    std::optional<kernel::provider::ProviderError> failure{};
};
struct Error {  // 22
    std::string message;
    std::optional<std::string> details;
};
struct TurnCancelled {};  // 23
struct ReasoningDelta {   // 24
    std::string text;
};
struct ReasoningDropped {};  // 25
struct NoticeText {          // 26
    std::string text;
};
struct StreamResumeNotice {};  // 27
struct RetryNotice {           // 28
    std::uint32_t attempt = 0;
    std::uint64_t delay_secs = 0;
    std::string text;
    std::uint32_t max_attempts = 0;
};
struct TruncationNotice {};  // 29
struct RateLimitNotice {     // 30: a pause's figures, or only a notice's text
    std::optional<kernel::session::RateLimitPause> pause;
    std::string text;
};
struct SteeringMessage {  // 31: a person's message that arrived while a step was open
    std::uint64_t message_id = 0;
    std::string text;
    Images images;
};
struct CompactionStarted {  // 32
    CompactionOrigin origin;
};
struct CompactionFinished {  // 33
    std::optional<TranscriptView> transcript;
    CompactionOrigin origin;
    std::uint64_t removed = 0;
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
    bool ok = false;
};
struct CompactionStopped {  // 34
    std::optional<std::string> text;
    std::string message;
};

using FrontEndEvent =
    std::variant<TurnStarted, CommandDone, CommandFailed, FeedEvent, FeedAttached, FeedChildAdded, RunFinished,
                 FeedChildLeft, FeedStatus, TextDelta, InjectionShown, StreamProgress, ToolCallsPlanned, StepFinished,
                 ToolStarted, ToolOutput, ToolCallFinished, CredentialBlocked, Request, Usage, TranscriptSnapshot,
                 TurnFinished, Error, TurnCancelled, ReasoningDelta, ReasoningDropped, NoticeText,
                 StreamResumeNotice, RetryNotice, TruncationNotice, RateLimitNotice, SteeringMessage,
                 CompactionStarted, CompactionFinished, CompactionStopped>;

}  // namespace quorvel::harness::frontend
