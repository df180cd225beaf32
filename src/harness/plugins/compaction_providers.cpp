// The `compaction-summary` and `compaction-tail` rows: the providers that fill the `compaction` seam
// and install the proactive trigger.
#include <algorithm>

#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/plugins/compaction_plan.hpp"
#include "harness/plugins/compaction_rows.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/request_inputs.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"
#include "plexus/service.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::compaction {

namespace providers_detail {

// Two compaction providers and the rows that mount them. On an overflow both first offer digests
// of large tool results, and only when none are left do they summarise older turns. They just
// compute facts and leave the commit to the caller. TailCompaction writes the summary from the
// plan alone; SummaryCompaction asks the utility model within a time limit and uses the same
// model-free text whenever no usable answer comes back. Mounting fills the compaction seam first
// and then installs the pressure trigger.
constexpr std::string_view kProvidersTarget = "quorvel_harness::plugins::compaction";
namespace summary_stream = kernel::provider::event;
using capabilities::provider::ProviderPtr;

// Looked up at each use through a weak context, so an unmounted row or a missing utility model
// gives null, which callers take as a sign to do without a model.
ProviderPtr utility_model(const WeakContext& mounted) {
    std::optional<plexus::Context> ctx = mounted.lock();
    if (!ctx) return nullptr;
    auto utility = service::lookup_llm_utility(ctx->core(), ctx->realm());
    return utility ? utility->backend() : nullptr;
}

// The model's trimmed answer; none on a refusal or an error event.
async::Task<std::optional<std::string>> ask_for_summary(ProviderPtr model, std::string notes, std::uint32_t max_tokens) {
    std::vector<kernel::Message> messages(2);
    messages[0].role = kernel::Role::System;
    messages[0].text = std::string(kSummarySystemText);
    messages[1].role = kernel::Role::User;
    messages[1].text = std::move(notes);
    // The model is offered no tools, because only its text is read below.
    const std::vector<kernel::ToolDef> no_tools;
    capabilities::provider::RequestOptions options;
    options.max_tokens = max_tokens;
    auto opened = co_await model->request(messages, no_tools, options);
    if (auto* refused = std::get_if<kernel::provider::ProviderError>(&opened)) {
        QV_WARN(kProvidersTarget, "the summary request was refused", {"error", refused->message});
        co_return std::nullopt;
    }
    capabilities::provider::EventStreamPtr events = std::get<capabilities::provider::EventStreamPtr>(std::move(opened));
    std::string answer;
    for (;;) {
        std::optional<kernel::provider::StreamEvent> event = co_await events->next();
        // A stream that ends without a Done event counts as finished too, and the text so far is
        // the answer.
        if (!event || std::holds_alternative<summary_stream::Done>(*event)) break;
        if (const auto* text = std::get_if<summary_stream::Text>(&*event)) {
            // Checked before appending, so the answer never grows past the limit. An overlong
            // reply is dropped whole rather than cut, and the caller falls back to the model-free
            // summary.
            if (answer.size() + text->text.size() > kLongestSummaryReplyBytes) {
                QV_WARN(kProvidersTarget, "the summary reply ran past its size limit",
                        {"limit", std::to_string(kLongestSummaryReplyBytes)});
                co_return std::nullopt;
            }
            answer += text->text;
        }
        // An error discards the text already received, so half a summary never replaces the
        // history.
        if (const auto* failed = std::get_if<summary_stream::Error>(&*event)) {
            QV_WARN(kProvidersTarget, "the summary stream failed", {"error", failed->error.message});
            co_return std::nullopt;
        }
    }
    // A reply of nothing but whitespace becomes empty here, which compact() treats as no answer.
    co_return std::string(quorvel::text::trim(answer));
}

std::string keep_line(std::string_view pattern, std::uint64_t keep_turns) {
    std::string out(pattern);
    // The pattern must contain "{}": without it find gives npos and replace throws. With 3 turns
    // kept, the text begins "keep the last 3 turn(s)".
    out.replace(out.find("{}"), 2, std::to_string(keep_turns));
    return out;
}

}  // namespace providers_detail


std::string TailCompaction::describe() const {
    return providers_detail::keep_line("keep the last {} turn(s), summarize the rest", keep_turns_);
}

async::Task<std::optional<CompactionFacts>> TailCompaction::compact(AgentRef agent, CompactionRequest request) {
    std::vector<kernel::session::RewrittenText> rewrites = plan_digests(*agent, request);
    // The through of 0 means no turns are replaced, only the texts rewritten. If that frees too
    // little, the next overflow attempt finds these results already rewritten and goes on to the
    // summary.
    if (!rewrites.empty()) co_return CompactionFacts{"", std::move(rewrites), std::nullopt, 0, 0};
    std::optional<SummaryPlan> plan = plan_summary(*agent, keep_turns_);
    // No plan means there is nothing new to summarise, reported as no facts so that nothing is
    // committed.
    if (!plan) co_return std::nullopt;
    co_return CompactionFacts{model_free_summary(*plan), {}, std::nullopt, plan->through, 0};
}

std::string SummaryCompaction::describe() const {
    return providers_detail::keep_line("keep the last {} turn(s), summarize the rest with the utility model", settings_.keep_turns);
}

// Repeats the decisions of compact() without changing anything, and must stay in step with it:
// true only when compact() would go on to ask the model. The overflow handler relies on this to
// announce the wait beforehand.
bool SummaryCompaction::will_summarize(const Agent& agent, const CompactionRequest& request) const {
    if (!providers_detail::utility_model(mounted_)) return false;
    // Pending digests are returned without a model call, so no summary is written in that round.
    if (!plan_digests(agent, request).empty()) return false;
    return plan_summary(agent, settings_.keep_turns).has_value();
}

async::Task<std::optional<CompactionFacts>> SummaryCompaction::compact(AgentRef agent, CompactionRequest request) {
    std::vector<kernel::session::RewrittenText> rewrites = plan_digests(*agent, request);
    if (!rewrites.empty()) co_return CompactionFacts{"", std::move(rewrites), std::nullopt, 0, 0};
    std::optional<SummaryPlan> plan = plan_summary(*agent, settings_.keep_turns);
    if (!plan) co_return std::nullopt;
    // The summary starts empty, and each path below fills it before the facts are returned.
    CompactionFacts facts{"", {}, std::nullopt, plan->through, 0};
    capabilities::provider::ProviderPtr model = providers_detail::utility_model(mounted_);
    if (!model) {
        facts.summary = model_free_summary(*plan);
        co_return facts;
    }
    // Creates the request without awaiting it, so that the time limit wraps both opening the
    // stream and reading it to the end.
    auto asking = providers_detail::ask_for_summary(std::move(model), summary_notes(*plan), settings_.max_tokens);
    auto bounded = async::with_timeout_on(clock_, settings_.timeout, std::move(asking));
    Result<std::optional<std::string>> answered = co_await std::move(bounded);
    if (!answered) QV_WARN(providers_detail::kProvidersTarget, "the summary request ran out of time", {"error", answered.error().to_string()});
    // Three outcomes lead to the fallback: the time ran out, the model refused or failed, or the
    // reply was empty. The heading is only the first line of kSummaryHeader, so a later model-free
    // summary keeps this text whole instead of parsing its lines as requests.
    if (answered && *answered && !(*answered)->empty())
        facts.summary = "=== EARLIER IN THIS SESSION ===\n" + **answered + "\n";
    else
        facts.summary = model_free_summary(*plan);
    co_return facts;
}

}  // namespace quorvel::harness::compaction

namespace quorvel::harness::policy {

namespace compaction_rows_detail {

// The wait is measured in nanoseconds: a longer limit is held at the longest that can be measured.
std::chrono::seconds bounded_seconds(std::uint64_t secs) {
    // About 9.2 billion seconds, or 292 years. A larger configured value would overflow once
    // converted to nanoseconds.
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(secs, kLongest.count())));
}

plexus::Async<Result<void>> fill_and_trigger(plexus::Context ctx, std::shared_ptr<CompactionProvider> provider,
                                             float threshold) {
    auto filled = plexus::service::fill<plexus::seams::Compaction>(ctx, std::move(provider));
    // A failed fill returns before the trigger is installed, so there is no pressure policy
    // without this provider behind it.
    if (!filled) co_return std::move(filled).error();
    compaction::pressure_policy(ctx, threshold);
    co_return ok();
}

plexus::Async<Result<void>> mount_summary(plexus::Context ctx, const plexus::RowConfig& config, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<plexus::SummaryRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    compaction::SummarySettings settings{row->keep_turns, row->max_tokens, bounded_seconds(row->timeout_secs)};
    // The provider receives the mounting context because it looks up the utility model there at
    // each compaction.
    auto provider = std::make_shared<compaction::SummaryCompaction>(settings, ctx, clock);
    Result<void> mounted = co_await fill_and_trigger(ctx, std::move(provider), row->threshold);
    co_return mounted;
}

plexus::Async<Result<void>> mount_tail(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::CompactionRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // Needs neither clock nor context, since this provider makes no model call.
    auto provider = std::make_shared<compaction::TailCompaction>(row->keep_turns);
    Result<void> mounted = co_await fill_and_trigger(ctx, std::move(provider), row->threshold);
    co_return mounted;
}

}  // namespace compaction_rows_detail

// The clock is captured by reference and passed on to the provider at mount, so it must outlive
// the returned plugin.
std::shared_ptr<plexus::Plugin> compaction_summary_row(Clock& clock) {
    return make_row({"compaction-summary",
                     "history compaction summarized by the utility model, falling back to the model-free list",
                     {},
                     {"compaction", "llm", "llm-utility"},
                     {"compaction"}},
                    [&clock](plexus::Context ctx, const plexus::RowConfig& config) {
                        return compaction_rows_detail::mount_summary(std::move(ctx), config, clock);
                    });
}

// Unlike the summary row, this one does not list llm-utility, because its summaries are written
// without a model.
std::shared_ptr<plexus::Plugin> compaction_tail_row() {
    return make_row({"compaction-tail", "model-free history compaction: keep recent turns, summarize the rest", {},
                     {"compaction", "llm"}, {"compaction"}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) { return compaction_rows_detail::mount_tail(std::move(ctx), config); });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
