// The per-turn checkpoint hook: writes the conversation with the turn's prompt to the in-flight
// snapshot, captures the working tree into the rewind store in the background, keeps the turn's
// counters and, at the turn's end, saves its rewind point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/rewind_store.hpp"
#include "capabilities/session/shared_capture.hpp"
#include "capabilities/session/turn_notice.hpp"
#include "kernel/hook.hpp"

namespace quorvel::capabilities::session::snapshot {

inline constexpr std::string_view kPromptCheckpointFailed =
    "this turn's prompt could not be checkpointed ({}); a crash now would lose it";
inline constexpr std::string_view kInflightUpdateFailed =
    "this turn's checkpoint could not be updated ({}); a resume after a crash may offer its prompt again";
inline constexpr std::string_view kCaptureFailedLog = "workspace checkpoint unavailable for this turn";
inline constexpr std::string_view kRewindPointNotSaved =
    "this turn's rewind point could not be saved ({}); `/rewind` will not offer it";
inline constexpr std::string_view kTurnSaveFailed =
    "this turn could not be saved ({}); the last saved state is intact — resolve the error and retry";
inline constexpr std::size_t kPromptPreviewChars = 120;

// `pattern` with its "{}" replaced by `detail`.
std::string fill_notice(std::string_view pattern, std::string_view detail);

// What the hook reaches of the runtime's session.
struct TurnCheckpointBinding {
    std::string session_id;
    std::filesystem::path session_dir;
    std::shared_ptr<SessionLease> lease;  // when the runtime holds one
    RewindStoreHandle store;              // when code rewind is on
    TurnNoticeSlot warning_slot;
    const Clock* clock = &system_clock();
};

struct PromptRecord {
    std::string preview;
    std::optional<std::string> capture_result;
    std::uint64_t prompt_number = 0;
    CaptureHandle pending;
};

struct TurnCheckpointState {
    std::optional<PromptRecord> prompt;
    std::optional<std::string> capture_pin;
    CaptureHandle last_capture;  // also when no prompt record exists
};

// The turn's counters; every addition stops at the type's largest value.
struct TurnStats {
    std::int64_t started_at_ms = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint32_t rounds = 0;
    std::uint32_t tool_calls = 0;
    std::uint32_t last_request_tokens = 0;
    std::uint32_t last_context_window = 0;
    std::uint32_t last_used_tokens = 0;
    bool operator==(const TurnStats&) const = default;
};

// The user messages that count as prompts: those without the synthetic flag.
std::uint64_t prompt_number(const kernel::Hook::Conversation& conversation);
// The first 120 characters of the last such message; empty when there is none.
std::string prompt_preview(const kernel::Hook::Conversation& conversation);
// Adds one finished step to the counters.
void add_step(TurnStats& stats, std::size_t tool_calls, const kernel::MessageMeta* usage);

class TurnCheckpointHook final : public kernel::Hook {
public:
    explicit TurnCheckpointHook(TurnCheckpointBinding binding) : binding_(std::move(binding)) {}

    // The first call of a turn: the counters start again. Never refuses the prompt.
    Async<std::optional<std::string>> check_prompt(const std::string& prompt) override;
    // The prompt checkpoint: capture started, in-flight snapshot written.
    Async<void> on_turn_start(const Conversation& conversation) override;
    // The current turn's capture result, once the prompt is recorded and the capture known.
    std::optional<std::string> status() const override;
    // After each step: counters, and the in-flight snapshot no longer offered for replay.
    Async<void> on_reply(const kernel::Message& reply) override;
    Async<void> on_turn_end(const Conversation& conversation, kernel::StopReason reason,
                            const kernel::TurnState& turn) override;

    // Waits for the capture that concerns the current turn and records its result; never fails.
    Async<std::optional<std::string>> await_capture();
    // Takes the prompt record out of the state (the turn end does this once it has saved).
    std::optional<PromptRecord> take_prompt_record();

    TurnStats stats() const;
    const TurnCheckpointBinding& binding() const { return binding_; }

private:
    Result<void> write_inflight(const Conversation& conversation) const;
    Result<void> mark_not_replay_safe() const;

    TurnCheckpointBinding binding_;
    mutable std::mutex state_mutex_;
    TurnCheckpointState state_;
    mutable std::mutex stats_mutex_;
    TurnStats stats_;
};

// The turn's end: waits for the capture, takes the prompt record out and saves the turn's rewind
// point. A turn whose capture failed says so in the warning slot and gets no point; without a code
// store the point is saved without trees, for conversation rewind.
kernel::Hook::Async<void> save_turn_rewind_point(TurnCheckpointHook& hook, std::uint64_t turn_id);

}  // namespace quorvel::capabilities::session::snapshot
