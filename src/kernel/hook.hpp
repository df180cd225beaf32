// The engine's extension interface and HookSet, which lets several hooks share its one place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/error_classify.hpp"
#include "kernel/message.hpp"
#include "kernel/request.hpp"
#include "kernel/stop_reason.hpp"

namespace quorvel::kernel {

// What hooks see of the running request: the turn context.
struct RoundContext {
    std::optional<std::uint32_t> round_cap;
    std::optional<std::string> session_id;
    std::uint64_t turn_id = 0;
    std::uint64_t request_id = 0;
    std::uint32_t round = 0;
    std::uint64_t cache_epoch = 0;
    std::uint32_t last_usage_window = 0;
    std::uint32_t last_prompt_tokens = 0;
};

// Asked for when a reply without tool calls would end the turn.
struct Continuation {
    std::string text;  // appended as a user message
    bool hide_deltas = false;
    bool mark_next = false;  // the next reply carries internal_origin "verify_cadence"

    bool operator==(const Continuation&) const = default;
};

struct TurnState;

// Implementations list the operations in this order. Every asynchronous default completes at
// once, answering nothing. Argument references stay valid until the returned operation ends.
class Hook {
public:
    using Conversation = std::vector<Message>;
    template <typename T>
    using Async = boost::asio::awaitable<T>;

    virtual ~Hook() = default;

    // A hook may append messages; the caller passes them on as reminders.
    virtual Async<void> on_start(Conversation& conversation, bool restored);
    virtual Async<std::optional<std::string>> check_prompt(const std::string& prompt);
    virtual Async<void> on_turn_start(const Conversation& conversation);
    // The turn's checkpoint id (a workspace capture), when the hook keeps one.
    virtual std::optional<std::string> status() const;
    // May only append tail messages.
    virtual Async<void> pre_request(Conversation& request, const RoundContext& round);
    virtual Async<void> on_request_options(const Conversation& request, ChatOptions& options,
                                           const RoundContext& round);
    virtual Async<void> on_request(const Conversation& request, const std::vector<ToolDef>& tools,
                                   const ChatOptions& options, const RoundContext& round);
    virtual Async<void> on_text_delta(std::string& delta);
    virtual Async<void> on_reasoning_delta(std::string& delta);
    // The finished reply; its meta carries usage, timing, the context window and the round.
    virtual Async<void> on_reply(const Message& reply);
    // Asked with the conversation ending in a final reply (no tool calls, not cut off); an
    // answer is a follow-up the agent runs as further input.
    virtual Async<std::optional<std::string>> query(const Conversation& conversation);
    // By default the answer of `query`, as a continuation.
    virtual Async<std::optional<Continuation>> offer_continuation(const Conversation& conversation);
    virtual Async<void> on_turn_end(const Conversation& conversation, StopReason reason,
                                    const TurnState& turn);
    virtual Async<void> on_notice(const std::string& notice);
    virtual Async<std::optional<RateLimitDecision>> on_rate_limit(const RateLimitInfo& info);
    virtual Async<void> on_stop(const Conversation& conversation);
};

using HookHandle = std::shared_ptr<Hook>;

// What on_turn_end reads of the finished turn: the turn context it ended with.
struct TurnState {
    RoundContext round;
};

// Runs each operation on every member in order; members never run concurrently.
// check_prompt, on_rate_limit and status stop at the first answer; query and
// offer_continuation ask every member and keep the first answer.
class HookSet final : public Hook {
public:
    explicit HookSet(std::vector<HookHandle> hooks);

    const std::vector<HookHandle>& hooks() const { return hooks_; }

    Async<void> on_start(Conversation& conversation, bool restored) override;
    Async<std::optional<std::string>> check_prompt(const std::string& prompt) override;
    Async<void> on_turn_start(const Conversation& conversation) override;
    std::optional<std::string> status() const override;
    Async<void> pre_request(Conversation& request, const RoundContext& round) override;
    Async<void> on_request_options(const Conversation& request, ChatOptions& options,
                                   const RoundContext& round) override;
    Async<void> on_request(const Conversation& request, const std::vector<ToolDef>& tools,
                           const ChatOptions& options, const RoundContext& round) override;
    Async<void> on_text_delta(std::string& delta) override;
    Async<void> on_reasoning_delta(std::string& delta) override;
    Async<void> on_reply(const Message& reply) override;
    Async<std::optional<std::string>> query(const Conversation& conversation) override;
    Async<std::optional<Continuation>> offer_continuation(const Conversation& conversation) override;
    Async<void> on_turn_end(const Conversation& conversation, StopReason reason,
                            const TurnState& turn) override;
    Async<void> on_notice(const std::string& notice) override;
    Async<std::optional<RateLimitDecision>> on_rate_limit(const RateLimitInfo& info) override;
    Async<void> on_stop(const Conversation& conversation) override;

private:
    std::vector<HookHandle> hooks_;
};

// The notice sent when a pre_request hook changed the stored prefix instead of appending.
std::string pre_request_prefix_notice(std::size_t stored_messages);
// True when `request` still begins with the `stored` messages unchanged.
bool is_unchanged_prefix(const std::vector<Message>& stored, const std::vector<Message>& request);

}  // namespace quorvel::kernel
