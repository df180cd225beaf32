// The `compaction-overflow` row: compacts when a request is estimated not to fit, and compacts and
// retries when the provider rejects the request as too long.
#include <algorithm>
#include <limits>

#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/compaction_rows.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/recovery.hpp"
#include "harness/session.hpp"
#include "kernel/message_assembly.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::compaction {

// Keeps LLM requests inside the model's context window from within the request chain. Before
// sending, call() compares the estimated tokens with a budget taken from the window and compacts
// while they do not fit; after sending, it compacts and resends when the error is flagged as a
// context overflow. Both phases go through attempt(), which gets facts from the realm's compaction
// provider, commits them to the session log and rebuilds the request in place. Each phase has its
// own counter, local to one call, and max_ limits each of them.
RequestBudget request_budget(std::uint32_t window, std::optional<std::uint32_t> max_tokens) {
    RequestBudget out;
    out.reserve = std::clamp<std::uint32_t>(window / 8, 16000, 128000);
    // Added in 64 bits, because a max_tokens near the 32-bit limit plus the reserve would wrap to
    // a small number; the next line caps the sum instead.
    const std::uint64_t needed = std::uint64_t{max_tokens.value_or(16384)} + out.reserve;
    out.needed = static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, std::numeric_limits<std::uint32_t>::max()));
    // A window of 200000 with no max_tokens reserves 25000, needs 41384 and leaves a budget of
    // 158616. A window of 32000 reserves the minimum 16000 and needs 32384, more than it has, so
    // the whole window becomes the budget instead of an unsigned wrap.
    out.budget = out.needed < window ? window - out.needed : window;
    return out;
}

namespace overflow_detail {

constexpr std::string_view kNoProvider = "no compaction provider is mounted, so this cannot recover";
constexpr std::string_view kNothingFurther = "nothing further can be compacted";

std::string still_exceeds(const std::string& why) {
    return "The request still exceeds the usable context window after safe compaction (" + why +
           "). Conversation history was retained; restore the summary provider or use a model with a larger context "
           "window before retrying.";
}

bool has_assistant(const std::vector<kernel::Message>& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const kernel::Message& m) { return m.role == kernel::Role::Assistant; });
}

class OverflowRecovery final : public plexus::ChainHandler<LlmRequestChain> {
public:
    OverflowRecovery(plexus::Context ctx, std::uint32_t max_attempts) : ctx_(std::move(ctx)), max_(max_attempts) {}

    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        const plexus::Context ctx = recovery::request_context(request, ctx_);
        std::uint32_t before_sending = 0;
        std::uint32_t after_error = 0;
        const std::uint32_t window = realm_window(ctx);
        // A window of 0 has to skip this phase: its budget would also be 0, which every estimate
        // reaches, so each request would be compacted or refused.
        if (window != 0 && has_assistant(request.request.messages)) {
            const std::uint32_t budget = request_budget(window, request.request.options.max_tokens).budget;
            // Estimated afresh each round, since attempt() replaces the messages. One compaction
            // may free too little, and then the loop goes on until the request fits or attempt()
            // gives a reason to stop.
            while (kernel::message::estimate_tokens(request.request.messages) >= budget) {
                auto attempting = attempt(ctx, request, "the request would not fit", before_sending);
                std::optional<std::string> failed = co_await std::move(attempting);
                if (!failed) continue;
                // Refused here without calling the rest of the chain, but with the overflow flag
                // set, so callers can treat it like a provider's own rejection.
                LlmRequestError refused;
                refused.message = still_exceeds(*failed);
                refused.code = "context_length_exceeded";
                refused.context_overflow = true;
                co_return LlmResult(std::move(refused));
            }
        }
        for (;;) {
            LlmResult result = co_await plexus::event::run_next(next, request);
            auto* error = std::get_if<LlmRequestError>(&result);
            // Successes, other errors and overflows past the limit go back unchanged. With max_ at
            // 0 the first overflow is returned at once.
            if (!error || !error->context_overflow || after_error >= max_) co_return result;
            // Asked before compacting, so a refusal ends the recovery with the session log
            // untouched.
            if (auto refused = recovery::reserve_shared_budget(request, std::chrono::nanoseconds(0), "context_overflow")) {
                error->message = recovery::with_reason(error->message, *refused);
                co_return result;
            }
            auto attempting = attempt(ctx, request, "context overflow", after_error);
            std::optional<std::string> failed = co_await std::move(attempting);
            if (failed) {
                error->message = recovery::with_reason(error->message, *failed);
                co_return result;
            }
        }
    }

private:
    // None once a compaction was committed and the request rebuilt; else why not.
    async::Task<std::optional<std::string>> attempt(const plexus::Context& ctx, LlmRequest& request,
                                                    std::string reason, std::uint32_t& counter) {
        // Looked up on each attempt rather than kept from mounting. A missing agent or provider
        // ends the attempt without using up a count.
        AgentRef agent = agent::realm_owner(ctx.core(), ctx.realm());
        std::shared_ptr<CompactionProvider> provider = service::lookup_compaction(ctx.core(), ctx.realm());
        if (!agent || !provider) co_return std::string(kNoProvider);
        const std::uint32_t window = realm_window(ctx);
        const std::uint32_t tokens = session::last_prompt_tokens(*agent->session());
        for (;;) {
            if (counter >= max_) co_return std::string(kNothingFurther);
            CompactionRequest asked;
            // The provider sees the count before this try, so the first is 0. Capped because the
            // field is 8 bits wide: 300 would otherwise arrive as 44.
            asked.kind = OverflowCompaction{static_cast<std::uint8_t>(std::min<std::uint32_t>(counter, 255))};
            asked.window = window;
            asked.tokens = tokens;
            // Counted before the provider answers, so a try that yields no facts still uses one up
            // and the loop must end. The counter belongs to the caller and carries over to its
            // next attempt.
            counter += 1;
            if (provider->will_summarize(*agent, asked))
                recovery::commit_notice(ctx, kernel::session::NoticeKind::Compacting, std::string(kSummarizingDetail));
            auto compacting = provider->compact(agent, std::move(asked));
            std::optional<CompactionFacts> facts = co_await std::move(compacting);
            if (!facts) continue;
            // The commit comes before the rebuild so that the new messages can reflect the
            // compaction; in the other order the retry would carry the old history.
            session::commit_compaction_facts(ctx.core(), ctx.realm(), *agent->session(), *facts);
            recovery::reassemble_request(request, ctx);
            recovery::commit_notice(ctx, kernel::session::NoticeKind::OverflowCompacted,
                                    reason + "; compacted (" + std::to_string(counter) + "/" + std::to_string(max_) + ")");
            co_return std::nullopt;
        }
    }

    plexus::Context ctx_;
    std::uint32_t max_;
};

plexus::Async<Result<void>> mount_overflow(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::OverflowRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    event::on_request_pipeline(ctx, std::make_shared<OverflowRecovery>(ctx, row->max_attempts));
    co_return ok();
}

}  // namespace overflow_detail

}  // namespace quorvel::harness::compaction

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> compaction_overflow_row() {
    return make_row({"compaction-overflow", "compact and retry when the provider says the history no longer fits", {},
                     {"compaction"}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return compaction::overflow_detail::mount_overflow(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
