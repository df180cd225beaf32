// Session events: one committed step of a conversation, and the records they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/boxed.hpp"
#include "base/result.hpp"
#include "kernel/message.hpp"
#include "kernel/provider/stream_event.hpp"
#include "kernel/stop_reason.hpp"

namespace quorvel::kernel::session {

// ---- payload records ----

struct InjectionOrigin {
    enum class Kind : std::uint8_t {
        Peer,
        Memory,
        Reminder,
        Skill,
        Continuation,
        InternalNudge,
        CompactionSummary,
        PersonToMember,
        TeamNote,
    };
    Kind kind = Kind::Memory;
    std::string from;      // Peer: the sending agent
    bool outside = false;  // Peer
    std::string name;      // Skill
    std::string member;    // PersonToMember, TeamNote

    static InjectionOrigin peer(std::string from, bool outside = false);
    static InjectionOrigin skill(std::string name);
    static InjectionOrigin person_to_member(std::string member);
    static InjectionOrigin team_note(std::string member);
    static InjectionOrigin simple(Kind kind);

    bool operator==(const InjectionOrigin&) const = default;
};

struct Answer {
    std::string value;
    std::string label;

    bool operator==(const Answer&) const = default;
};

struct AboutCall {
    std::string tool;
    std::string arguments;
    std::optional<std::string> grant;  // the permission key, when the call is grantable

    bool operator==(const AboutCall&) const = default;
};

// A question put to the person; an answer is the value of the chosen option.
struct Question {
    std::string prompt;
    std::vector<Answer> options;
    std::optional<std::string> asker;
    Boxed<AboutCall> about;

    bool operator==(const Question&) const = default;
};

struct RewrittenText {
    std::uint64_t seq = 0;
    std::string text;

    bool operator==(const RewrittenText&) const = default;
};

enum class NoticeKind : std::uint8_t {
    RateLimited,
    OverflowCompacted,
    StreamRecovered,
    ProviderRetry,
    OutputTruncated,
    OutputLeftCutOff,
    Compacting,
    CompactionDegraded,
    ConfigSkipped,
    MemberNotRestored,
    SessionInterrupted,
};

struct RetryAttempt {
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    std::uint64_t backoff_secs = 0;

    bool operator==(const RetryAttempt&) const = default;
};

struct RateLimitPause {
    std::string reset_at_display;
    std::string reset_label;
    std::optional<std::uint64_t> secs_until_reset;
    std::optional<std::string> server_message;

    bool operator==(const RateLimitPause&) const = default;
};

enum class RewindScope : std::uint8_t { Conversation, Code, Both };
enum class RequestReason : std::uint8_t { Append, Series };
enum class InterventionCode : std::uint8_t { CredentialShellBlocked };
enum class InterventionAction : std::uint8_t {
    CompleteExternally,
    SkipStep,
    ViewSafeInstructions,
    EndTask,
};

struct Intervention {
    std::uint64_t id = 0;
    InterventionCode code = InterventionCode::CredentialShellBlocked;
    std::vector<InterventionAction> actions;

    bool operator==(const Intervention&) const = default;
};

std::string_view notice_kind_name(NoticeKind kind);
std::string_view rewind_scope_name(RewindScope scope);
std::string_view request_reason_name(RequestReason reason);

// ---- the event kinds, in tag order ----

namespace ev {

struct ContextRetention {
    std::uint64_t turn = 0;
    std::uint64_t source = 0;
    bool active = false;
    std::uint64_t bytes = 0;
    std::string sha256;
    bool operator==(const ContextRetention&) const = default;
};
struct TurnStart {
    std::uint64_t turn = 0;
    bool operator==(const TurnStart&) const = default;
};
struct UserMessage {
    std::uint64_t turn = 0;
    std::string text;
    std::vector<ImageContent> images;
    bool operator==(const UserMessage&) const = default;
};
struct StepStart {
    std::uint64_t turn = 0;
    std::uint32_t step = 0;
    bool operator==(const StepStart&) const = default;
};
struct StepEnd {
    std::uint64_t turn = 0;
    std::uint32_t step = 0;
    std::uint32_t tool_calls = 0;
    bool operator==(const StepEnd&) const = default;
};
struct RequestHeader {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::string model;
    RequestReason reason = RequestReason::Series;
    bool operator==(const RequestHeader&) const = default;
};
// Live only: never written to the event log.
struct AssistantChunk {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::string delta;
    bool reasoning = false;
    bool operator==(const AssistantChunk&) const = default;
};
struct ReplyCheckpoint {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::string text;
    std::string reasoning;
    bool reset = false;
    bool operator==(const ReplyCheckpoint&) const = default;
};
// Live only: never written to the event log.
struct ReasoningDiscarded {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    bool operator==(const ReasoningDiscarded&) const = default;
};
struct AssistantMessage {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
    std::vector<ReasoningBlock> reasoning_blocks;
    Boxed<MessageMeta> meta;  // boxed: it would be most of every record's size
    bool operator==(const AssistantMessage&) const = default;
};
struct ToolStarted {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    ToolCall call;
    bool operator==(const ToolStarted&) const = default;
};
struct ToolResultLogged {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::string call_id;
    std::string content;
    bool is_error = false;
    std::vector<ImageContent> images;
    bool operator==(const ToolResultLogged&) const = default;
};
struct Injected {
    std::uint64_t turn = 0;
    std::string text;
    InjectionOrigin origin;
    bool operator==(const Injected&) const = default;
};
struct Asked {
    std::uint64_t turn = 0;
    Question question;
    bool operator==(const Asked&) const = default;
};
struct Answered {
    std::uint64_t turn = 0;
    std::optional<std::string> answer;
    std::string by;
    bool operator==(const Answered&) const = default;
};
struct Compacted {
    std::uint64_t turn = 0;
    std::uint64_t through = 0;
    std::string summary;
    std::uint64_t from = 0;  // 0: the range starts at the beginning
    bool operator==(const Compacted&) const = default;
};
struct Usage {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    TokenUsage usage;
    bool operator==(const Usage&) const = default;
};
struct ToolResultsStubbed {
    std::uint64_t turn = 0;
    std::uint64_t through = 0;
    bool operator==(const ToolResultsStubbed&) const = default;
};
struct MessagesRewritten {
    std::uint64_t turn = 0;
    std::vector<RewrittenText> texts;
    bool operator==(const MessagesRewritten&) const = default;
};
struct Notice {
    std::uint64_t turn = 0;
    NoticeKind notice = NoticeKind::RateLimited;
    std::string detail;
    std::optional<RetryAttempt> retry;
    bool operator==(const Notice&) const = default;
};
struct Titled {
    std::uint64_t turn = 0;
    std::string title;
    bool user_set = false;
    bool operator==(const Titled&) const = default;
};
struct RateLimitPaused {
    std::uint64_t turn = 0;
    RateLimitPause pause;
    bool operator==(const RateLimitPaused&) const = default;
};
struct Interrupted {
    std::uint64_t turn = 0;
    bool undone = false;
    bool operator==(const Interrupted&) const = default;
};
struct PartialReply {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::string text;
    std::string reasoning;
    bool operator==(const PartialReply&) const = default;
};
struct Stopped {
    std::uint64_t turn = 0;
    bool operator==(const Stopped&) const = default;
};
struct Rewound {
    std::uint64_t turn = 0;
    std::uint64_t to = 0;
    RewindScope scope = RewindScope::Conversation;
    bool operator==(const Rewound&) const = default;
};
struct Checkpointed {
    std::uint64_t turn = 0;
    std::string id;
    bool operator==(const Checkpointed&) const = default;
};
struct PolicyIntervention {
    std::uint64_t turn = 0;
    Intervention intervention;
    bool operator==(const PolicyIntervention&) const = default;
};
struct TurnEnd {
    std::uint64_t turn = 0;
    StopReason stop = StopReason::Stopped;
    std::optional<std::string> error;
    // The model request failure that ended the turn, for deciding whether a retry may cure it. Its
    // message is empty when the turn end has an `error`, which is then the failure's text.
    Boxed<provider::ProviderError> failure{};
    bool operator==(const TurnEnd&) const = default;
};

}  // namespace ev

// The variant index is the kind's place in the tag table.
using SessionEvent =
    std::variant<ev::ContextRetention, ev::TurnStart, ev::UserMessage, ev::StepStart, ev::StepEnd,
                 ev::RequestHeader, ev::AssistantChunk, ev::ReplyCheckpoint,
                 ev::ReasoningDiscarded, ev::AssistantMessage, ev::ToolStarted,
                 ev::ToolResultLogged, ev::Injected, ev::Asked, ev::Answered, ev::Compacted,
                 ev::Usage, ev::ToolResultsStubbed, ev::MessagesRewritten, ev::Notice, ev::Titled,
                 ev::RateLimitPaused, ev::Interrupted, ev::PartialReply, ev::Stopped, ev::Rewound,
                 ev::Checkpointed, ev::PolicyIntervention, ev::TurnEnd>;

// One event of a session's log with its sequence number and commit time (ms since 1970;
// 0 for records synthesized rather than committed).
struct EventRecord {
    SessionEvent event;
    std::uint64_t seq = 0;
    std::uint64_t at = 0;

    bool operator==(const EventRecord&) const = default;
};
// Sessions keep every record in memory: an alternative that would grow this boxes its large parts.
static_assert(sizeof(EventRecord) <= 176, "a session event alternative grew; box its large members");

std::string_view event_kind_tag(const SessionEvent& event);
std::uint64_t event_turn(const SessionEvent& event);
// False for the live-only kinds (assistant_chunk, reasoning_discarded).
bool is_written_to_log(const SessionEvent& event);

// The tagged JSON object; cannot fail.
nlohmann::ordered_json session_event_serialize(const SessionEvent& event);
// A failure whose root message begins with "unknown variant" means a newer format.
Result<SessionEvent> session_event_deserialize(const nlohmann::ordered_json& value);
bool is_unknown_variant(const Error& error);

nlohmann::ordered_json to_json(const Question& question);
Result<Question> question_from_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::kernel::session
