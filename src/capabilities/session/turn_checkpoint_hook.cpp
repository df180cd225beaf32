// The per-turn checkpoint hook's slots and the turn-end save of the rewind point.
#include "capabilities/session/turn_checkpoint_hook.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/in_flight.hpp"
#include "capabilities/session/snapshot_limits.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::capabilities::session::snapshot {

namespace {

// Follows one prompt through the hook calls and leaves a rewind point at its end. check_prompt
// resets the counters, on_turn_start begins a workspace capture and writes the in-flight record,
// on_reply counts the step and clears the record's replay_safe flag, and on_turn_end saves the
// point. state_mutex_ guards the prompt record and capture handle, stats_mutex_ the counters, and
// neither is held across a co_await. File writes run through spawn_blocking, and their failures
// are posted as notices while the turn goes on.
constexpr std::string_view kCheckpointLogTarget = "quorvel_capabilities::session::snapshot";

// Adds without wrapping. Both sides are widened to 64 bits so that amounts of another type compare
// correctly: a 32-bit total of 4294967290 has room for 5, so adding 10 gives the maximum. The
// amount must not be negative.
template <typename T, typename U>
void add_capped(T& total, U amount) {
    const auto room = std::numeric_limits<T>::max() - total;
    total = static_cast<std::uint64_t>(amount) >= static_cast<std::uint64_t>(room) ? std::numeric_limits<T>::max()
                                                                                    : static_cast<T>(total + amount);
}

// Shared by the number and the preview, so both refer to the same set of messages; synthetic user
// messages are left out of each.
bool counts_as_prompt(const kernel::Message& message) {
    return message.role == kernel::Role::User && !message.synthetic;
}

}  // namespace

std::string fill_notice(std::string_view pattern, std::string_view detail) {
    std::string out(pattern);
    // Fills the first pair of braces; a pattern without one comes back unchanged and the detail is
    // lost.
    if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, detail);
    return out;
}

// Counts from one: a conversation with two typed prompts and one synthetic user message gives 2.
std::uint64_t prompt_number(const kernel::Hook::Conversation& conversation) {
    return static_cast<std::uint64_t>(std::count_if(conversation.begin(), conversation.end(), counts_as_prompt));
}

std::string prompt_preview(const kernel::Hook::Conversation& conversation) {
    // Searches from the end for the latest prompt; with none the preview is empty.
    const auto last = std::find_if(conversation.rbegin(), conversation.rend(), counts_as_prompt);
    if (last == conversation.rend()) return {};
    return std::string(utf8::truncate_scalars(last->text, kPromptPreviewChars));
}

void add_step(TurnStats& stats, std::size_t tool_calls, const kernel::MessageMeta* usage) {
    // Rounds and tool calls are counted even when the reply carries no usage; the token fields
    // then keep their earlier values.
    add_capped(stats.rounds, 1u);
    add_capped(stats.tool_calls, tool_calls);
    if (!usage) return;
    const kernel::TokenUsage& tokens = usage->tokens;
    // The last_ fields describe the newest request and are replaced, while the totals further down
    // grow over the turn. A prompt of 1000 with 800 cached and 50 completion tokens sets this to
    // 1050 and adds 200 input, 50 output and 800 cached.
    stats.last_request_tokens = 0;
    add_capped(stats.last_request_tokens, tokens.prompt);
    add_capped(stats.last_request_tokens, tokens.completion);
    stats.last_context_window = usage->ctx_window;
    stats.last_used_tokens = usage->used_tokens;
    // The counts are unsigned, so a cached count above the prompt is taken as 0 new input instead
    // of wrapping round.
    add_capped(stats.input_tokens, tokens.prompt > tokens.cached ? tokens.prompt - tokens.cached : 0u);
    add_capped(stats.output_tokens, tokens.completion);
    add_capped(stats.cached_tokens, tokens.cached);
}

kernel::Hook::Async<std::optional<std::string>> TurnCheckpointHook::check_prompt(const std::string&) {
    const std::int64_t now = static_cast<std::int64_t>(now_unix_ms(*binding_.clock));
    std::lock_guard lock(stats_mutex_);
    // The counters restart here and nowhere else in this hook, so replies keep adding up until the
    // next prompt is checked.
    stats_ = TurnStats{};
    stats_.started_at_ms = now;
    co_return std::nullopt;
}

// Waits for the current capture and gives its tree, or none. The handle is chosen under the lock,
// awaited without it, and the outcome stored under a second lock.
kernel::Hook::Async<std::optional<std::string>> TurnCheckpointHook::await_capture() {
    CaptureHandle capture;
    {
        std::lock_guard lock(state_mutex_);
        // With the prompt record already taken, the last capture is the one left to wait for. A
        // record with nothing pending already holds its result.
        if (!state_.prompt) {
            capture = state_.last_capture;
        } else if (state_.prompt->pending) {
            capture = state_.prompt->pending;
        } else {
            co_return state_.prompt->capture_result;
        }
    }
    if (!capture) co_return std::nullopt;
    CaptureOutcome outcome = co_await capture->wait();

    std::lock_guard lock(state_mutex_);
    // The state may have changed during the wait, through another waiter or a new turn. Comparing
    // handles stores the outcome only in the record it belongs to, and lets just the first waiter
    // to get here log a failure.
    if (state_.prompt && state_.prompt->pending == capture) {
        state_.prompt->pending.reset();
        state_.prompt->capture_result = outcome ? *outcome : std::nullopt;
        if (!outcome) {
            log::write(log::Level::warn, kCheckpointLogTarget, kCaptureFailedLog,
                       {log::Field("workspace_capture", outcome.error().to_string())});
            note_no_checkpoint(binding_.warning_slot);
        }
        co_return state_.prompt->capture_result;
    }
    // Another waiter has settled this record or a newer one has replaced it, so what is stored
    // takes precedence over this outcome.
    if (state_.prompt) co_return state_.prompt->capture_result;
    co_return outcome ? *outcome : std::nullopt;
}

Result<void> TurnCheckpointHook::write_inflight(const Conversation& conversation) const {
    std::string id = binding_.session_id;
    // With a lease, the write goes ahead only while check_lease succeeds, and the lease's id names
    // the file instead of the binding's.
    if (binding_.lease) {
        auto held = check_lease(binding_.session_dir, *binding_.lease);
        if (!held) return std::move(held).error();
        id = binding_.lease->id;
    }
    InflightSnapshot record;
    record.version = kInflightSnapshotVersion;
    // Starts out true because no reply has arrived yet; mark_not_replay_safe clears it after the
    // first one.
    record.replay_safe = true;
    record.snapshot = kernel::message::history_from_messages(conversation);
    // Checked before anything is written, so a snapshot that fails leaves an existing record in
    // place.
    auto valid = validate_snapshot(record.snapshot);
    if (!valid) return std::move(valid).error();
    auto bytes = encode_inflight_snapshot(record);
    if (!bytes) return std::move(bytes).error();
    auto path = inflight_snapshot_path(binding_.session_dir, id);
    if (!path) return std::move(path).error();
    return atomic_write(*path, *bytes);
}

// The earlier capture is awaited first, so its outcome is settled before its handle and prompt
// record are replaced.
kernel::Hook::Async<void> TurnCheckpointHook::on_turn_start(const Conversation& conversation) {
    (void)co_await await_capture();

    CaptureHandle capture;
    std::optional<std::string> pin;
    // Without a store the handle stays null, and await_capture then returns none at once.
    if (binding_.store) {
        pin = capture_pin_name(static_cast<std::int64_t>(now_unix_ms(*binding_.clock)));
        capture = SharedCapture::start(binding_.store, *pin);
    }
    {
        std::lock_guard lock(state_mutex_);
        state_.capture_pin = pin;
        state_.last_capture = capture;
        // Pin, handle and record change under one lock, so a waiter cannot see a new record beside
        // an old handle.
        state_.prompt = PromptRecord{prompt_preview(conversation), std::nullopt, prompt_number(conversation), capture};
    }

    // The job holds the conversation by reference, so it has to stay alive and unchanged until the
    // co_await below has finished.
    auto write = [this, &conversation] { return write_inflight(conversation); };
    Result<void> written = co_await async::spawn_blocking(std::move(write));
    if (!written) post_turn_notice(binding_.warning_slot, fill_notice(kPromptCheckpointFailed, written.error().to_string()));
}

// Does not wait. No prompt, a capture still running and a capture without a tree all read as none.
std::optional<std::string> TurnCheckpointHook::status() const {
    std::lock_guard lock(state_mutex_);
    if (!state_.prompt) return std::nullopt;
    return state_.prompt->capture_result;
}

Result<void> TurnCheckpointHook::mark_not_replay_safe() const {
    const std::string& id = binding_.lease ? binding_.lease->id : binding_.session_id;
    auto stored = read_inflight_snapshot(binding_.session_dir, id);
    if (!stored) return std::move(stored).error();
    // A missing record or a flag already cleared needs no write, so later replies of the same turn
    // cost just the read.
    if (!*stored || !(*stored)->replay_safe) return {};
    InflightSnapshot record = std::move(**stored);
    record.replay_safe = false;
    auto bytes = encode_inflight_snapshot(record);
    if (!bytes) return std::move(bytes).error();
    auto path = inflight_snapshot_path(binding_.session_dir, id);
    if (!path) return std::move(path).error();
    return atomic_write(*path, *bytes);
}

kernel::Hook::Async<void> TurnCheckpointHook::on_reply(const kernel::Message& reply) {
    (void)co_await await_capture();
    {
        std::lock_guard lock(stats_mutex_);
        // Metadata is optional and goes on as a pointer, null when the reply has none.
        add_step(stats_, reply.tool_calls.size(), reply.meta ? &*reply.meta : nullptr);
    }
    auto mark = [this] { return mark_not_replay_safe(); };
    Result<void> marked = co_await async::spawn_blocking(std::move(mark));
    if (!marked) post_turn_notice(binding_.warning_slot, fill_notice(kInflightUpdateFailed, marked.error().to_string()));
}

// The stop reason is not looked at, so a turn that ended early goes through the same save.
kernel::Hook::Async<void> TurnCheckpointHook::on_turn_end(const Conversation&, kernel::StopReason,
                                                          const kernel::TurnState& turn) {
    co_await save_turn_rewind_point(*this, turn.round.turn_id);
}

std::optional<PromptRecord> TurnCheckpointHook::take_prompt_record() {
    std::lock_guard lock(state_mutex_);
    // Leaves the slot empty, so a second call gets nothing and one prompt cannot produce two
    // rewind points.
    return std::exchange(state_.prompt, std::nullopt);
}

// Returns a copy taken under the lock, so later replies do not change what the caller holds.
TurnStats TurnCheckpointHook::stats() const {
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

kernel::Hook::Async<void> save_turn_rewind_point(TurnCheckpointHook& hook, std::uint64_t turn_id) {
    // The wait has to come before the record is taken, because await_capture settles its outcome
    // in that record and warns about a failed capture only while it is there.
    std::optional<std::string> tree = co_await hook.await_capture();
    std::optional<PromptRecord> record = hook.take_prompt_record();
    const TurnCheckpointBinding& binding = hook.binding();
    if (!record || !binding.store) co_return;
    // Without a code store (turned off, or never set up) there is no tree to miss: the point is
    // kept for conversation rewind. Only a store that failed to capture leaves the turn out.
    const bool code_store = binding.store->status().availability == RewindStoreStatus::Availability::available;
    if (!tree && code_store) {
        note_no_checkpoint(binding.warning_slot);
        co_return;
    }
    // An empty tree can reach this line when no code store is available; the point then carries
    // just the prompt's number and preview.
    TurnRewindRecord point{turn_id, record->prompt_number, std::move(record->preview), std::move(tree)};
    // The point is moved into the job, which therefore does not depend on this function's locals.
    auto save = [store = binding.store, point = std::move(point)] { return store->save_turn_rewind_point(point); };
    Result<void> saved = co_await async::spawn_blocking(std::move(save));
    if (!saved) post_turn_notice(binding.warning_slot, fill_notice(kRewindPointNotSaved, saved.error().to_string()));
}

}  // namespace quorvel::capabilities::session::snapshot
