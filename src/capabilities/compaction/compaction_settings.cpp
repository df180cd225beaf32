// History compaction: the automatic trigger, the summary path with its fast fallback, and the
// digest, truncate and overflow-summary strategies.
#include "capabilities/compaction/compaction_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "capabilities/compaction/history_ranges.hpp"
#include "capabilities/compaction/summary_request.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::compaction {

using kernel::CompactionRequest;
using kernel::CompactionStrategy;
using kernel::CompactionTrigger;
using kernel::Message;
using kernel::Role;
using kernel::message::CompactionPlan;

namespace {

// Turns a compaction request into a plan that either replaces message texts in place or marks a
// range for removal with a summary. compact() picks the path from the trigger. Automatic and
// manual requests go to summary_path, while the strategies go to digest_mode, truncate_mode or
// overflow_summary. Each path leaves messages before request.start alone and takes its boundary
// from the range helpers, so the end of the conversation stays in place. When a requested summary
// fails, the plan carries only tool-output digests. tier() and would_summarize() answer ahead of
// time from the same trigger test and boundaries, without calling the model.
constexpr std::size_t kFallbackDigestAbove = 500;
constexpr std::uint64_t kTruncateFloorChars = 8000;
constexpr std::string_view kTruncatedMark = "\n[truncated: showing ";
constexpr std::size_t kNoProtection = std::numeric_limits<std::size_t>::max();

// Sums over [from, to) with no bounds check, so callers must pass a `to` no larger than
// messages.size().
std::uint64_t estimate_range(const std::vector<Message>& messages, std::size_t from, std::size_t to) {
    std::uint64_t total = 0;
    for (std::size_t i = from; i < to; ++i) total += kernel::message::estimate_tokens(messages[i]);
    return total;
}

CompactionPlan replacements_only(Replacements replacements) {
    CompactionPlan plan;
    plan.replacements = std::move(replacements);
    return plan;
}

// NoClient never gets here, because both callers return a plan for it before they ask for a
// notice.
std::string_view failure_notice(SummaryFailure failure) {
    return failure == SummaryFailure::TimedOut ? kTimeoutNotice : kFailureNotice;
}

// The allowance is counted in characters, two per token of the window: a window of 100,000 keeps
// 200,000 characters, and one of 3,000 is raised to the floor of 8,000. The 2ull factor makes the
// product 64-bit, so a large window cannot wrap.
CompactionPlan truncate_mode(const CompactionSettings& settings, const CompactionRequest& request) {
    const std::uint64_t keep = std::max<std::uint64_t>(2ull * request.context_window, kTruncateFloorChars);
    CompactionPlan plan;
    for (std::size_t i = request.start; i < request.messages.size(); ++i) {
        const Message& m = request.messages[i];
        // With a utility model configured only tool results are cut; without one, messages of
        // every role are.
        if (settings.utility_model && m.role != Role::Tool) continue;
        // A cut text is longer than `keep` once its mark is appended, so without this test a later
        // pass would cut it again and stack a second mark.
        if (m.text.find(kTruncatedMark) != std::string::npos) continue;
        const std::size_t chars = utf8::scalar_count(m.text);
        if (chars <= keep) continue;
        std::string cut(utf8::truncate_scalars(m.text, keep));
        cut += kTruncatedMark;
        cut += std::to_string(keep) + " of " + std::to_string(chars) + " chars]";
        plan.replacements.emplace_back(i, std::move(cut));
    }
    return plan;
}

CompactionPlan digest_mode(const CompactionSettings& settings, const CompactionRequest& request) {
    const std::size_t boundary = turn_boundary(request.messages, settings.keep_budget_for(request), request.start);
    Replacements digests = tool_output_digests(request.messages, request.start, boundary);
    // The first pass spares read_file results in the kept tail. If it finds nothing to digest,
    // this one drops that protection, so even recent file reads can shrink.
    if (digests.empty()) digests = tool_output_digests(request.messages, request.start, kNoProtection);
    return replacements_only(std::move(digests));
}

}  // namespace

// Uses turn_boundary rather than keep_boundary, so the last turn stays whole even when it exceeds
// the budget. The default budget ignores token_limit and depends on the window alone. No message
// is removed; only tool results over 500 bytes ahead of the boundary are replaced.
CompactionPlan fast_fallback(const CompactionSettings& settings, const CompactionRequest& request) {
    const std::uint64_t budget = settings.fallback_keep_budget.value_or(
        keep_budget(/*limit_configured=*/false, 0, request.context_window));
    const auto& messages = request.messages;
    const std::size_t boundary = turn_boundary(messages, budget, request.start);
    const CallNames names(messages);
    Replacements out;
    for (std::size_t i = std::min(request.start, messages.size()); i < boundary; ++i) {
        const Message& m = messages[i];
        if (m.role != Role::Tool || m.text.size() <= kFallbackDigestAbove) continue;
        const std::string_view name = names.of(m);
        if (settings.protect_read_file && name == "read_file") continue;
        out.emplace_back(i, kernel::message::tool_result_digest(name, m.text, !m.is_error));
    }
    return replacements_only(std::move(out));
}

std::uint64_t CompactionSettings::keep_budget_for(const CompactionRequest& request) const {
    return keep_budget(token_limit.has_value(), token_limit.value_or(0), request.context_window);
}

// Passing a threshold is not enough: the projected use after removal must also fall below the
// target. That stops a compaction which would leave the conversation still over the line.
bool CompactionSettings::automatic_trigger_met(const CompactionRequest& request) const {
    const bool over_ratio = request.utilization >= kTriggerRatio;
    const bool over_limit = token_limit && request.used_tokens >= *token_limit;
    if (!over_ratio && !over_limit) return false;
    std::uint64_t target = static_cast<std::uint64_t>(std::floor(0.78 * request.context_window));
    // The stricter bound wins: a window of 100,000 gives 78,000, and a token_limit of 50,000
    // lowers that to 50,000.
    if (token_limit) target = std::min<std::uint64_t>(target, *token_limit);

    const auto& messages = request.messages;
    const std::size_t start = std::min(request.start, messages.size());
    const std::size_t boundary = keep_boundary(messages, keep_budget_for(request), start);
    if (boundary <= start) return false;
    // Without a window or a usage figure no projection can be made, so the threshold and a
    // non-empty range decide alone.
    if (request.context_window == 0 || request.used_tokens == 0) return true;
    const std::uint64_t total = kernel::message::estimate_tokens(messages);
    if (messages.empty() || total == 0) return false;

    // `total` covers the whole conversation, so `kept` includes the protected head as well as the
    // tail.
    const std::uint64_t kept = total - estimate_range(messages, start, boundary);
    std::uint64_t projected = std::numeric_limits<std::uint64_t>::max();
    // Scales the local estimate to the reported usage. With total 60,000, a range of 45,000 and
    // 80,000 used tokens, kept is 15,000 and projected is 15,000 * 80,000 / 60,000 = 20,000. The
    // kept == 0 test must come first to avoid dividing by zero. If the product would overflow,
    // projected stays at the maximum and the trigger is not met.
    if (kept == 0 || request.used_tokens <= std::numeric_limits<std::uint64_t>::max() / kept)
        projected = kept * request.used_tokens / total;
    return projected < target;
}

// Must follow the same dispatch as compact(): Automatic needs its threshold, Manual does not, and
// among the strategies only OverflowSummary reaches the summary request.
bool CompactionSettings::would_summarize(const CompactionRequest& request) const {
    switch (request.trigger.kind) {
        case CompactionTrigger::Kind::Automatic:
            if (!automatic_trigger_met(request)) return false;
            break;
        case CompactionTrigger::Kind::Strategy:
            if (request.trigger.strategy != CompactionStrategy::OverflowSummary) return false;
            break;
        case CompactionTrigger::Kind::Manual: break;
    }
    const std::size_t start = std::min(request.start, request.messages.size());
    const std::size_t boundary = keep_boundary(request.messages, keep_budget_for(request), start);
    return boundary > start && has_summarizable(request.messages, start, boundary);
}

namespace {

async::Task<CompactionPlan> summary_path(const CompactionSettings& settings, const CompactionRequest& request,
                                         std::optional<std::string> focus) {
    const std::size_t start = std::min(request.start, request.messages.size());
    const std::size_t boundary = keep_boundary(request.messages, settings.keep_budget_for(request), start);
    // An empty range, or one holding nothing but earlier summaries, gives the model nothing new,
    // so the request is skipped.
    if (boundary <= start || !has_summarizable(request.messages, start, boundary))
        co_return fast_fallback(settings, request);

    SummaryResult summary =
        co_await request_summary(settings.utility_model, *settings.clock, request.messages, start, boundary,
                                 std::move(focus));
    CompactionPlan plan;
    // A missing model is not treated as a failure here: the plan still marks [start, boundary),
    // with an empty summary value.
    if (summary.summary || summary.failure == SummaryFailure::NoClient) {
        plan.summary = std::move(summary.summary);
        plan.keep_until = start;
        plan.remove_until = boundary;
        co_return plan;
    }
    const bool timed_out = summary.failure == SummaryFailure::TimedOut;
    QV_WARN(kCompactionTarget, "compaction summary unavailable; retaining conversation history",
            {"timed_out", timed_out});
    plan = fast_fallback(settings, request);
    // The notice tells the user that outputs were folded, so it is left out when the fallback
    // changed nothing.
    if (!plan.replacements.empty()) plan.notice = std::string(failure_notice(summary.failure));
    co_return plan;
}

// Unlike summary_path, this also digests the kept tail, and on failure it keeps those digests
// instead of calling fast_fallback.
async::Task<CompactionPlan> overflow_summary(const CompactionSettings& settings, const CompactionRequest& request) {
    const std::size_t start = std::min(request.start, request.messages.size());
    const std::size_t boundary = keep_boundary(request.messages, settings.keep_budget_for(request), start);
    if (boundary <= start) co_return CompactionPlan{};
    // Passing boundary for both arguments limits the digests to the tail and spares every
    // read_file result in it. Messages before the boundary are skipped because a successful
    // summary removes them.
    CompactionPlan plan = replacements_only(tool_output_digests(request.messages, boundary, boundary));
    if (!has_summarizable(request.messages, start, boundary)) co_return plan;

    SummaryResult summary = co_await request_summary(settings.utility_model, *settings.clock, request.messages,
                                                     start, boundary, std::nullopt);
    if (summary.summary || summary.failure == SummaryFailure::NoClient) {
        plan.summary = std::move(summary.summary);
        plan.keep_until = start;
        plan.remove_until = boundary;
        co_return plan;
    }
    const bool timed_out = summary.failure == SummaryFailure::TimedOut;
    QV_WARN(kCompactionTarget, "overflow summary unavailable; retaining conversation history",
            {"timed_out", timed_out});
    if (!plan.replacements.empty()) plan.notice = std::string(failure_notice(summary.failure));
    co_return plan;
}

}  // namespace

// The request is taken by value so that it lives in this coroutine's frame; the helpers hold
// references to it across their awaits. The settings object must likewise outlive the await.
boost::asio::awaitable<CompactionPlan> CompactionSettings::compact(CompactionRequest request) {
    request.start = std::min(request.start, request.messages.size());
    switch (request.trigger.kind) {
        case CompactionTrigger::Kind::Automatic:
            // Below the threshold an automatic request still gets the digests, but no model call.
            if (!automatic_trigger_met(request)) co_return fast_fallback(*this, request);
            co_return co_await summary_path(*this, request, std::nullopt);
        case CompactionTrigger::Kind::Manual:
            co_return co_await summary_path(*this, request, request.trigger.focus);
        case CompactionTrigger::Kind::Strategy: break;
    }
    switch (request.trigger.strategy) {
        case CompactionStrategy::Digest: co_return digest_mode(*this, request);
        case CompactionStrategy::Truncate: co_return truncate_mode(*this, request);
        case CompactionStrategy::OverflowSummary: break;
    }
    co_return co_await overflow_summary(*this, request);
}

namespace {

CompactionRequest automatic_request(const kernel::CompactionState& state) {
    CompactionRequest request;
    request.messages = state.conversation;
    request.start = kernel::message::protected_head_len(state.conversation);
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // Clamps before narrowing: 5,000,000,000 becomes 4,294,967,295, where a bare cast would wrap
    // to 705,032,704. Utilization is then computed from the clamped figures so that all three
    // agree.
    request.context_window = static_cast<std::uint32_t>(std::min(state.context_window, kMax32));
    request.used_tokens = static_cast<std::uint32_t>(std::min(state.used_tokens, kMax32));
    request.utilization = kernel::context_utilization(request.used_tokens, request.context_window);
    return request;
}

}  // namespace

std::uint8_t CompactionSettings::tier(const kernel::CompactionState& state) const {
    return automatic_trigger_met(automatic_request(state)) ? 1 : 0;
}

// Delegates to the request overload and turns an empty plan into nullopt, so the caller can tell
// that there is nothing to apply.
boost::asio::awaitable<std::optional<CompactionPlan>> CompactionSettings::compact(
    const kernel::CompactionState& state) {
    CompactionPlan plan = co_await compact(automatic_request(state));
    if (plan.empty()) co_return std::nullopt;
    co_return plan;
}

}  // namespace quorvel::capabilities::compaction
