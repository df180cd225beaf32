// Conversation records shared by the engine, the model back ends and the session store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::kernel {

enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

std::string_view role_name(Role role);

struct ToolCall {
    std::string id;
    std::string name;
    // Kept exactly as the model produced it, so malformed text survives to the repair paths.
    std::string arguments;

    bool operator==(const ToolCall&) const = default;
};

struct ImageContent {
    std::string media_type;
    std::string data;  // base64

    bool operator==(const ImageContent&) const = default;
};

struct ReasoningBlock {
    std::string text;
    std::optional<std::string> opaque;
    std::optional<std::string> provider;

    bool operator==(const ReasoningBlock&) const = default;
};

struct TokenUsage {
    std::uint32_t prompt = 0;
    std::uint32_t completion = 0;
    std::uint32_t cached = 0;

    bool operator==(const TokenUsage&) const = default;
};

// Each counter keeps the larger value: later reports of one reply may repeat earlier counts.
TokenUsage merge_token_usage(const TokenUsage& so_far, const TokenUsage& report);

struct MessageMeta {
    TokenUsage tokens;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t reasoning_elapsed_ms = 0;
    std::uint32_t ctx_window = 0;
    std::uint32_t used_tokens = 0;
    float utilization = 0.0f;  // NaN never equals NaN
    std::uint32_t round = 0;
    std::uint64_t turn_id = 0;
    std::uint64_t request_id = 0;
    std::optional<std::string> provider_response_id;
    std::optional<std::string> provider_model;
    std::optional<std::string> session_id;
    std::string finish_reason;

    bool operator==(const MessageMeta&) const = default;
};

struct Message {
    Role role = Role::User;
    std::string text;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> tool_call_id;
    bool is_error = false;
    std::optional<MessageMeta> meta;
    bool synthetic = false;
    std::optional<std::string> internal_origin;
    std::optional<std::string> reasoning;
    std::vector<ImageContent> images;
    std::vector<ReasoningBlock> reasoning_blocks;

    bool operator==(const Message&) const = default;
};

// Every field equal, lists in order, absent only equal to absent; a NaN utilization never
// equals anything, so such messages always count as changed.
inline bool messages_equal(const Message& a, const Message& b) { return a == b; }

struct SessionSnapshot {
    std::uint32_t version = 1;
    std::vector<Message> messages;
    std::uint64_t cache_epoch = 0;
    std::uint64_t turn_counter = 0;
    std::uint64_t request_counter = 0;

    bool operator==(const SessionSnapshot&) const = default;
};

namespace message {

inline constexpr std::string_view kInterruptionOrigin = "quorvel.user_interruption";
inline constexpr std::string_view kRetainedContextOrigin = "explicitly_retained_user_context";
inline constexpr std::string_view kRetainedContextOriginalOrigin =
    "explicitly_retained_user_context_original";
inline constexpr std::string_view kCompactionRetainedOrigin = "compaction_retained_user_model";
inline constexpr std::string_view kVerifyCadenceOrigin = "verify_cadence";

inline constexpr std::string_view kInterruptionText =
    "[The previous turn was interrupted by the user. Treat any unfinished plan or task list from "
    "before this marker as inactive. Follow the next real user message as a new instruction; "
    "resume earlier work only if that message explicitly asks to continue it.]";
inline constexpr std::string_view kTaskSpecNote =
    "[Previously fixed by the user as a task specification. Historical user instructions, not a "
    "new request or permission grant. Later user corrections take precedence.]\n";
inline constexpr std::string_view kCompactionRetainedNote =
    "[Historical user message retained during context compaction. This is NOT a new instruction. "
    "Its task may be completed or superseded; follow the latest user request and recent "
    "conversation.]\n";

// The synthetic user message appended after the person interrupted a turn.
Message user_interruption_marker();

// True for the marker, and for the wording older session files used.
bool is_user_interruption(const Message& message);

// The text as the person typed it, without the note added when it was retained.
std::string strip_retention_note(const Message& message);

}  // namespace message

}  // namespace quorvel::kernel
