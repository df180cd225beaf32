// The `telemetry` hook, the `tool-telemetry` middleware and the arithmetic behind their events.
#include "coding/telemetry/turn_telemetry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "kernel/message_assembly.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::telemetry {

namespace turn_telemetry_detail {

// Turns the rounds of a coding turn into events on a telemetry stream, with one shared
// TurnTelemetry carrying state between callbacks. A request stores the round's numbers and a token
// estimate of its prompt; the reply that follows scales that estimate to the provider's reported
// input count and emits the event. A turn that ends in a provider error, a timeout or a rate limit
// emits an error event, using the last notice as its text. The tool middleware pairs the start and
// end of a call by its id to measure duration. TurnTelemetry guards its estimates, error text and
// pending calls with one mutex.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clamps instead of truncating: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturated(std::uint64_t value) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kU32Max)); }

// Adds in 64 bits before clamping, so a total near the limit sticks there: 4294967290 plus 10
// gives 4294967295 and does not wrap to a small number.
void add_to(std::uint32_t& total, std::uint64_t amount) { total = saturated(std::uint64_t{total} + amount); }

// Rows hold up to four substrings and are padded with empty ones. A search for an empty string
// succeeds at once, so classify_llm_error has to skip the padding.
struct ErrorTest {
    LlmErrorKind kind;
    std::array<std::string_view, 4> words;  // empty words never match
};

// Row order decides when several words occur. "stream timeout" must stand before the bare
// "timeout" of the last row, or a stalled stream would be classed as a network error. Words must
// be lower case, because the text is lowered before the search.
constexpr std::array<ErrorTest, 8> kErrorTests{{
    {LlmErrorKind::auth_error, {"401", "403", "unauthorized", "auth"}},
    {LlmErrorKind::rate_limited, {"429", "rate", "throttl", ""}},
    {LlmErrorKind::server_error, {"500", "502", "503", ""}},
    {LlmErrorKind::stream_timeout, {"stream timeout", "stream idle timeout", "no event for", ""}},
    {LlmErrorKind::stream_interrupted, {"decode", "mid-flight", "terminated", ""}},
    {LlmErrorKind::context_overflow, {"context", "max_tokens", "token limit", ""}},
    {LlmErrorKind::network_error, {"connect", "dns", "network", ""}},
    {LlmErrorKind::network_error, {"timeout", "", "", ""}},
}};

class TelemetryHook final : public kernel::Hook {
public:
    explicit TelemetryHook(std::shared_ptr<TurnTelemetry> telemetry) : telemetry_(std::move(telemetry)) {}

    Async<void> on_request(const Conversation& request, const std::vector<kernel::ToolDef>& tools,
                           const kernel::ChatOptions&, const kernel::RoundContext& round) override {
        // The stream's numbers are replaced on each request; before_call later copies them, so
        // tool calls are tied to the round that asked for them.
        telemetry_->stream()->set_numbers({round.turn_id, round.round, round.request_id});
        telemetry_->set_estimates(estimate_prompt(request, tools));
        co_return;
    }

    Async<void> on_reply(const kernel::Message& reply) override {
        // A reply whose provider reported no usage carries all-zero counts.
        if (!reply.meta || reply.meta->tokens == kernel::TokenUsage{}) co_return;
        const kernel::MessageMeta& meta = *reply.meta;
        const PromptEstimates estimates = telemetry_->estimates();
        // Relies on on_request having stored the estimates of the request this reply answers;
        // estimates of another prompt would give wrong proportions.
        const PromptBreakdown shares = split_prompt_tokens(meta.tokens.prompt, estimates);
        LlmChatEvent event;
        event.duration_ms = saturated(meta.elapsed_ms);
        event.tool_calls_count = saturated(reply.tool_calls.size());
        event.input_tokens = meta.tokens.prompt;
        event.output_tokens = meta.tokens.completion;
        event.cached_tokens = meta.tokens.cached;
        event.context_window = meta.ctx_window;
        event.system_tokens = shares.system;
        event.tool_def_tokens = shares.tool_def;
        event.tool_result_tokens = shares.tool_result;
        event.message_tokens = shares.message;
        event.messages_count = estimates.messages;
        telemetry_->stream()->emit(std::move(event));
        co_return;
    }

    Async<void> on_turn_end(const Conversation&, kernel::StopReason reason, const kernel::TurnState&) override {
        // Taken before the reason is looked at, so the text is cleared however the turn ends and
        // cannot be attached to a later turn's failure.
        std::optional<std::string> text = telemetry_->take_last_error();
        LlmErrorKind kind = LlmErrorKind::other;
        switch (reason) {
            case kernel::StopReason::ProviderError:
                // Only a provider error needs its text classified; the two cases below fix the
                // kind by the stop reason, and still send the text, if there is one, as
                // error_data.
                kind = text ? classify_llm_error(*text) : LlmErrorKind::other;
                break;
            case kernel::StopReason::Timeout: kind = LlmErrorKind::stream_timeout; break;
            case kernel::StopReason::RateLimited: kind = LlmErrorKind::rate_limited; break;
            // Other stop reasons emit nothing here.
            default: co_return;
        }
        LlmChatEvent event;
        event.had_error = true;
        event.error_kind = kind;
        event.error_data = std::move(text);
        event.messages_count = telemetry_->estimates().messages;
        telemetry_->stream()->emit(std::move(event));
        co_return;
    }

    // The kernel-hooks row reports a failed model call's text here.
    Async<void> on_notice(const std::string& notice) override {
        // A later notice overwrites an earlier one, so the turn's end sees only the newest text.
        telemetry_->set_last_error(notice);
        co_return;
    }

private:
    std::shared_ptr<TurnTelemetry> telemetry_;
};

// Refusals by a person, a rule or a gate are not failures of the tool.
bool refused(std::string_view content) { return content.starts_with("blocked:") || content.starts_with("Refused:"); }

// Only observes: before_call always returns Continue and after_call always returns nullopt,
// whatever the outcome of the call.
class ToolTelemetry final : public kernel::ToolMiddleware {
public:
    explicit ToolTelemetry(std::shared_ptr<TurnTelemetry> telemetry) : telemetry_(std::move(telemetry)) {}

    Async<kernel::MiddlewareDecision> before_call(const kernel::ToolCall& call, const kernel::ToolHandle&,
                                                  const kernel::ToolContext&) override {
        // Keeps the name, the monotonic start time and the current numbers under the call id, the
        // key by which after_call finds them again.
        telemetry_->start_call(call.id, {call.name, telemetry_->clock().mono_now(), telemetry_->stream()->numbers()});
        co_return kernel::decision::Continue{};
    }

    Async<std::optional<std::string>> after_call(const kernel::ToolResult& outcome, const kernel::ToolHandle&) override {
        std::optional<TurnTelemetry::PendingCall> call = telemetry_->finish_call(outcome.call_id);
        // A result whose id has no recorded start gives no event, since neither its tool name nor
        // its duration is known.
        if (!call) co_return std::nullopt;
        ToolCallEvent event;
        event.name = std::move(call->tool);
        event.success = !outcome.is_error;
        const auto elapsed = telemetry_->clock().mono_now() - call->started;
        // The floor of zero comes before the unsigned cast; a negative difference would otherwise
        // turn into an enormous duration.
        event.duration_ms = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        // Refusals are told apart by the output's prefix alone, case-sensitively: "blocked: rule"
        // counts as denied_by_user, other error text as execution_failed.
        if (outcome.is_error)
            event.error_kind = refused(outcome.output) ? ToolErrorKind::denied_by_user : ToolErrorKind::execution_failed;
        // Passes the numbers saved at the start, because a later request may have changed those of
        // the stream by now.
        telemetry_->stream()->emit(event, call->numbers);
        co_return std::nullopt;
    }

private:
    std::shared_ptr<TurnTelemetry> telemetry_;
};

}  // namespace turn_telemetry_detail

// Lowers the text, then looks for each word as a plain substring, row by row. "HTTP 429 Too Many
// Requests" passes the first row and matches "429" in the second, giving rate_limited.
LlmErrorKind classify_llm_error(std::string_view text) {
    const std::string lower = quorvel::text::ascii_lower(text);
    for (const auto& test : turn_telemetry_detail::kErrorTests)
        for (std::string_view word : test.words)
            if (!word.empty() && lower.find(word) != std::string::npos) return test.kind;
    return LlmErrorKind::other;
}

PromptEstimates estimate_prompt(const std::vector<kernel::Message>& messages,
                                const std::vector<kernel::ToolDef>& tools) {
    using turn_telemetry_detail::add_to;
    PromptEstimates out;
    out.messages = turn_telemetry_detail::saturated(messages.size());
    for (const kernel::Message& message : messages) {
        switch (message.role) {
            case kernel::Role::System: add_to(out.system, kernel::message::estimate_tokens(message)); break;
            case kernel::Role::Tool: add_to(out.tool_result, kernel::message::estimate_tokens(message)); break;
            case kernel::Role::Assistant:
                // A completion count reported for an earlier reply is preferred to an estimate and
                // kept apart in known_message, so that split_prompt_tokens can leave it unscaled.
                if (message.meta && message.meta->tokens.completion > 0)
                    add_to(out.known_message, message.meta->tokens.completion);
                else
                    add_to(out.message, kernel::message::estimate_tokens(message));
                break;
            default: add_to(out.message, kernel::message::estimate_tokens(message)); break;
        }
    }
    // Sizes are in bytes: a name of 4, a description of 60 and parameters of 136 make 200 / 4 + 4
    // = 54 tokens.
    for (const kernel::ToolDef& tool : tools)
        add_to(out.tool_def,
               (std::uint64_t{tool.name.size()} + tool.description.size() + tool.parameters.size()) / 4 + 4);
    return out;
}

// Takes the known assistant tokens off the reported count and shares the rest in proportion to the
// estimates. With 1000 reported, 200 known and estimates of 100, 50, 200 and 50, the remaining 800
// is twice the sum of 400, so the shares are 200, 100, 400 and 100, and message becomes 200 + 100
// = 300.
PromptBreakdown split_prompt_tokens(std::uint32_t reported_input, const PromptEstimates& e) {
    using turn_telemetry_detail::saturated;
    const std::uint32_t known = e.known_message;
    // With no reported count there is nothing to scale to, so the raw estimates are returned.
    if (reported_input == 0) return {e.system, saturated(std::uint64_t{known} + e.message), e.tool_result, e.tool_def};
    const std::array<std::uint32_t, 4> estimates{e.system, e.message, e.tool_result, e.tool_def};
    std::uint64_t sum = 0;
    for (std::uint32_t value : estimates) sum += value;
    // Guards both steps below: known above the reported count would underflow the subtraction, and
    // a zero sum would divide by zero. Everything then counts as message.
    if (known >= reported_input || sum == 0) return {0, reported_input, 0, 0};

    const std::uint64_t rest = reported_input - known;
    std::array<std::uint64_t, 4> shares{};
    std::uint64_t shared = 0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        const double share =
            std::round(static_cast<double>(rest) / static_cast<double>(sum) * static_cast<double>(estimates[i]));
        shares[i] = static_cast<std::uint64_t>(std::clamp(share, 0.0, static_cast<double>(turn_telemetry_detail::kU32Max)));
        shared += shares[i];
    }
    // Rounding can miss the total, and the largest share absorbs the difference. Sharing 100 over
    // estimates 1, 1, 1 and 0 gives 33 + 33 + 33 = 99; the >= lets the last of equal shares win,
    // so tool_result becomes 34.
    if (shared != rest) {
        std::size_t largest = 0;
        for (std::size_t i = 1; i < shares.size(); ++i)
            if (shares[i] >= shares[largest]) largest = i;
        const auto corrected = static_cast<std::int64_t>(shares[largest]) + static_cast<std::int64_t>(rest) -
                               static_cast<std::int64_t>(shared);
        // The correction can fall below zero: 2 shared over four equal estimates rounds to 1 each,
        // and 1 + 2 - 4 is -1, which must not reach the unsigned cast.
        shares[largest] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, corrected));
    }
    return {saturated(shares[0]), saturated(std::uint64_t{known} + shares[1]), saturated(shares[2]),
            saturated(shares[3])};
}

void TurnTelemetry::set_estimates(const PromptEstimates& estimates) {
    std::lock_guard lock(mutex_);
    estimates_ = estimates;
}
PromptEstimates TurnTelemetry::estimates() const {
    std::lock_guard lock(mutex_);
    return estimates_;
}
void TurnTelemetry::set_last_error(std::string text) {
    std::lock_guard lock(mutex_);
    last_error_ = std::move(text);
}
std::optional<std::string> TurnTelemetry::take_last_error() {
    std::lock_guard lock(mutex_);
    // exchange empties the optional as it reads it; moving from it would leave it engaged with a
    // moved-from string.
    return std::exchange(last_error_, std::nullopt);
}
void TurnTelemetry::start_call(const std::string& id, PendingCall call) {
    std::lock_guard lock(mutex_);
    // A reused id replaces the older entry, so the duration runs from the latest start.
    pending_.insert_or_assign(id, std::move(call));
}
std::optional<TurnTelemetry::PendingCall> TurnTelemetry::finish_call(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's element.
    PendingCall call = std::move(found->second);
    pending_.erase(found);
    return call;
}

kernel::HookHandle telemetry_hook(std::shared_ptr<TurnTelemetry> telemetry) {
    return std::make_shared<turn_telemetry_detail::TelemetryHook>(std::move(telemetry));
}

kernel::MiddlewareHandle tool_telemetry_middleware(std::shared_ptr<TurnTelemetry> telemetry) {
    return std::make_shared<turn_telemetry_detail::ToolTelemetry>(std::move(telemetry));
}

}  // namespace quorvel::coding::telemetry

#pragma GCC diagnostic pop
