// Default hook operations and the HookSet combination rules.
#include "kernel/hook.hpp"

namespace quorvel::kernel {

using Conversation = Hook::Conversation;
// Supplies do-nothing defaults for a hook's operations and a set that forwards each operation to
// its members in list order. A hook therefore overrides only what it needs, and the engine can
// treat many hooks as one. The set awaits each member before it calls the next, and passes the
// same references along, so later members see what earlier ones changed. Where an operation
// returns an answer, the first one in list order wins. Two helpers at the end support checking
// that a request still starts with the stored messages.
template <typename T>
using Async = Hook::Async<T>;

// The co_return is what makes an otherwise empty body a coroutine; without it there would be no
// awaitable to return.
Async<void> Hook::on_start(Conversation&, bool) { co_return; }
Async<std::optional<std::string>> Hook::check_prompt(const std::string&) { co_return std::nullopt; }
Async<void> Hook::on_turn_start(const Conversation&) { co_return; }
std::optional<std::string> Hook::status() const { return std::nullopt; }
Async<void> Hook::pre_request(Conversation&, const RoundContext&) { co_return; }
Async<void> Hook::on_request_options(const Conversation&, ChatOptions&, const RoundContext&) {
    co_return;
}
Async<void> Hook::on_request(const Conversation&, const std::vector<ToolDef>&, const ChatOptions&,
                             const RoundContext&) {
    co_return;
}
Async<void> Hook::on_text_delta(std::string&) { co_return; }
Async<void> Hook::on_reasoning_delta(std::string&) { co_return; }
Async<void> Hook::on_reply(const Message&) { co_return; }
Async<std::optional<std::string>> Hook::query(const Conversation&) { co_return std::nullopt; }
// The call to query is virtual, so a hook that overrides only query still gets its answer offered
// here. Both flags of the continuation keep their default of false.
Async<std::optional<Continuation>> Hook::offer_continuation(const Conversation& conversation) {
    std::optional<std::string> text = co_await query(conversation);
    if (!text) co_return std::nullopt;
    co_return Continuation{std::move(*text)};
}
Async<void> Hook::on_turn_end(const Conversation&, StopReason, const TurnState&) { co_return; }
Async<void> Hook::on_notice(const std::string&) { co_return; }
Async<std::optional<RateLimitDecision>> Hook::on_rate_limit(const RateLimitInfo&) {
    co_return std::nullopt;
}
Async<void> Hook::on_stop(const Conversation&) { co_return; }

// The set shares ownership of its members. Handles are dereferenced without a test, so none may be
// null. An empty list behaves like the defaults: nothing runs and no answer is given.
HookSet::HookSet(std::vector<HookHandle> hooks) : hooks_(std::move(hooks)) {}

Async<void> HookSet::on_start(Conversation& conversation, bool restored) {
    // An exception from one member leaves the loop, so the members after it are not called. The
    // same holds for the other forwarding loops.
    for (const auto& h : hooks_) co_await h->on_start(conversation, restored);
}

Async<std::optional<std::string>> HookSet::check_prompt(const std::string& prompt) {
    for (const auto& h : hooks_) {
        auto answer = co_await h->check_prompt(prompt);
        // Any answer ends the loop, so members later in the list do not see this prompt.
        if (answer) co_return answer;
    }
    co_return std::nullopt;
}

Async<void> HookSet::on_turn_start(const Conversation& conversation) {
    for (const auto& h : hooks_) co_await h->on_turn_start(conversation);
}

std::optional<std::string> HookSet::status() const {
    for (const auto& h : hooks_) {
        if (auto answer = h->status()) return answer;
    }
    return std::nullopt;
}

Async<void> HookSet::pre_request(Conversation& request, const RoundContext& round) {
    // Messages appended by one member are already in the request when the next one runs, so list
    // order is also the order of the appended messages.
    for (const auto& h : hooks_) co_await h->pre_request(request, round);
}

Async<void> HookSet::on_request_options(const Conversation& request, ChatOptions& options,
                                        const RoundContext& round) {
    // Members edit one options object in turn; when two set the same field, the later one
    // prevails.
    for (const auto& h : hooks_) co_await h->on_request_options(request, options, round);
}

Async<void> HookSet::on_request(const Conversation& request, const std::vector<ToolDef>& tools,
                                const ChatOptions& options, const RoundContext& round) {
    for (const auto& h : hooks_) co_await h->on_request(request, tools, options, round);
}

Async<void> HookSet::on_text_delta(std::string& delta) {
    // Each member receives the delta as the one before left it. A delta emptied by one member is
    // still passed to the rest.
    for (const auto& h : hooks_) co_await h->on_text_delta(delta);
}

Async<void> HookSet::on_reasoning_delta(std::string& delta) {
    for (const auto& h : hooks_) co_await h->on_reasoning_delta(delta);
}

Async<void> HookSet::on_reply(const Message& reply) {
    for (const auto& h : hooks_) co_await h->on_reply(reply);
}

Async<std::optional<std::string>> HookSet::query(const Conversation& conversation) {
    std::optional<std::string> first;
    for (const auto& h : hooks_) {
        auto answer = co_await h->query(conversation);
        // Later answers are dropped, but their members have still been asked, so any work they do
        // in query takes place. Answers of none, "b" and "c" give "b".
        if (!first) first = std::move(answer);
    }
    co_return first;
}

Async<std::optional<Continuation>> HookSet::offer_continuation(const Conversation& conversation) {
    std::optional<Continuation> first;
    for (const auto& h : hooks_) {
        // Asks each member's own offer_continuation rather than this set's query, so a member that
        // overrides it can set the flags of its continuation.
        auto answer = co_await h->offer_continuation(conversation);
        if (!first) first = std::move(answer);
    }
    co_return first;
}

Async<void> HookSet::on_turn_end(const Conversation& conversation, StopReason reason,
                                 const TurnState& turn) {
    for (const auto& h : hooks_) co_await h->on_turn_end(conversation, reason, turn);
}

Async<void> HookSet::on_notice(const std::string& notice) {
    for (const auto& h : hooks_) co_await h->on_notice(notice);
}

Async<std::optional<RateLimitDecision>> HookSet::on_rate_limit(const RateLimitInfo& info) {
    for (const auto& h : hooks_) {
        auto answer = co_await h->on_rate_limit(info);
        // A decision to give up is an answer too and ends the loop; only nullopt passes the
        // question on. A hook placed earlier therefore has priority.
        if (answer) co_return answer;
    }
    co_return std::nullopt;
}

Async<void> HookSet::on_stop(const Conversation& conversation) {
    for (const auto& h : hooks_) co_await h->on_stop(conversation);
}

// Only builds the text; the count is that of the stored messages, not of the request.
std::string pre_request_prefix_notice(std::size_t stored_messages) {
    return "pre_request is not append-only: the outgoing prefix diverges from the " +
           std::to_string(stored_messages) +
           " stored message(s) — this poisons the provider prefix cache for this request (a "
           "pre_request hook may only APPEND tail reminders)";
}

bool is_unchanged_prefix(const std::vector<Message>& stored, const std::vector<Message>& request) {
    // Must come before std::equal, which takes no end for the second range and would read past a
    // shorter request.
    if (request.size() < stored.size()) return false;
    // Extra messages at the tail are ignored: with 3 stored and 5 in the request, only the first 3
    // are compared. With nothing stored the result is true.
    return std::equal(stored.begin(), stored.end(), request.begin());
}

}  // namespace quorvel::kernel
