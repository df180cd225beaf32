// The `reasoning-effort` and `reasoning-filter` rows: a default effort, and placeholder reasoning dropped.
#include <array>

#include "harness/describe.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "kernel/effort.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::reasoning_rows {

namespace {

// Order matters: the bracketed forms come before the bare ones. Removing "no reasoning detected"
// first would turn "(no reasoning detected)" into "()", which no later entry matches.
constexpr std::array<std::string_view, 5> kPlaceholders = {"\u00b7", "(no reasoning detected)",
                                                           "(no reasoning recorded)", "no reasoning detected",
                                                           "no reasoning recorded"};

// Acts on the way in: it fills the request's effort and leaves the result untouched.
class EffortHandler final : public plexus::ChainHandler<LlmRequestChain> {
public:
    explicit EffortHandler(kernel::ReasoningEffort level) : level_(level) {}
    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        // An effort already set on the request wins over the row's level.
        if (!request.request.options.reasoning_effort) request.request.options.reasoning_effort = level_;
        co_return co_await plexus::event::run_next(std::move(next), std::move(request));
    }

private:
    kernel::ReasoningEffort level_;
};

// Acts on the way back: the request passes through unchanged and the reply's reasoning is
// rewritten before callers further out see it.
class FilterHandler final : public plexus::ChainHandler<LlmRequestChain> {
public:
    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        LlmResult result = co_await plexus::event::run_next(std::move(next), std::move(request));
        // Errors and replies without reasoning skip the rewrite.
        if (auto* reply = std::get_if<LlmReply>(&result); reply && !reply->reasoning.empty())
            reply->reasoning = policy::without_placeholder_reasoning(std::move(reply->reasoning));
        co_return result;
    }
};

// Installs two things that must agree on the level: the handler that sets it on requests and the
// listener that reports it in the agent's description.
plexus::Async<Result<void>> mount_effort(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::EffortRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    std::optional<kernel::ReasoningEffort> level;
    if (row->level) level = kernel::parse_effort_level(*row->level);
    // Without a usable level the mount still succeeds, but neither the handler nor the listener is
    // installed.
    if (!level) co_return ok();
    event::on_request_pipeline(ctx, std::make_shared<EffortHandler>(*level));
    const kernel::ReasoningEffort chosen = *level;
    // Follows the handler's rule: an effort already in the description is kept. The level is
    // captured by value because `row` and `level` end with this coroutine.
    auto on_describe = [chosen](const AgentDescribe& e) {
        auto description = e.description.lock();
        if (!description->effort) description->effort = chosen;
    };
    event::defer_unsubscribe_describe(ctx, event::subscribe_describe(ctx, std::move(on_describe)));
    co_return ok();
}

// The row's config is not read; the filter has no settings.
plexus::Async<Result<void>> mount_filter(plexus::Context ctx, const plexus::RowConfig&) {
    event::on_request_pipeline(ctx, std::make_shared<FilterHandler>());
    co_return ok();
}

}  // namespace

}  // namespace quorvel::harness::reasoning_rows

namespace quorvel::harness::policy {

// Removes placeholders wherever they occur, then trims the ends. "plan (no reasoning detected)"
// becomes "plan", while spaces inside the remaining text are not collapsed.
std::string without_placeholder_reasoning(std::string reasoning) {
    for (std::string_view placeholder : reasoning_rows::kPlaceholders) {
        std::string kept;
        std::size_t from = 0;
        // Copies the text between matches. `from` moves past each match, so text joined by a
        // removal is not searched again for the same placeholder.
        for (std::size_t at; (at = reasoning.find(placeholder, from)) != std::string::npos; from = at + placeholder.size())
            kept.append(reasoning, from, at - from);
        kept.append(reasoning, from, std::string::npos);
        reasoning = std::move(kept);
    }
    const auto first = reasoning.find_first_not_of(" \t\r\n\f\v");
    // Text that held nothing but placeholders and whitespace becomes empty. Returning here also
    // keeps `npos` out of the `substr` arithmetic below.
    if (first == std::string::npos) return "";
    return reasoning.substr(first, reasoning.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::shared_ptr<plexus::Plugin> reasoning_effort_row() {
    return make_row({"reasoning-effort", "how hard the model should think, independent of which model is mounted", {},
                     {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return reasoning_rows::mount_effort(std::move(ctx), config);
                    });
}

// Takes effect only on replies that pass through the request pipeline while the row is mounted.
std::shared_ptr<plexus::Plugin> reasoning_filter_row() {
    return make_row({"reasoning-filter", "drop placeholder reasoning before it is stored and echoed back", {}, {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return reasoning_rows::mount_filter(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
