// The `rate-limit-coding` handler on the model-request chain and its mount.
#include "coding/host_rows/rate_limit_coding_row.hpp"

#include <string>
#include <utility>
#include <variant>

#include "base/async/clock_sleep.hpp"
#include "base/toml/value.hpp"
#include "coding/host_rows/rate_limit_usage.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/recovery.hpp"
#include "harness/session.hpp"
#include "kernel/error_classify.hpp"
#include "plexus/config_record.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::host_rows {

namespace rate_limit_coding_detail {

using Decision = CodingRateDecision;

// Answers HTTP 429 on the model-request chain by sending the request again in a loop until it gets
// another outcome or is given up. For each 429 the engine's default decides first, and the usage
// windows may overrule it. A wait then has to pass three checks, namely no pause attached yet,
// waits left and room in the shared budget, before the handler sleeps and runs the chain again.
// Requests under one mount share its settings and window cache, while the count of waits belongs
// to a single request.
struct MountState {
    MountState(RateLimitCodingRow r, std::shared_ptr<UsageWindowSource> s, Clock& clock)
        : row(std::move(r)), source(std::move(s)), cache(source, clock) {}
    RateLimitCodingRow row;
    std::shared_ptr<UsageWindowSource> source;
    // Must stay declared after `source`: members are initialised in declaration order, and the
    // cache is built from that member, the parameter having been moved from by then.
    UsageWindowCache cache;
};

// Reshapes the chain's error for the kernel's classifiers. An absent code becomes empty text, and
// an absent retry time stays unset.
kernel::provider::ProviderError provider_error(const harness::LlmRequestError& error) {
    kernel::provider::ProviderError out;
    if (error.retry_after) out.retry_after_ms = static_cast<std::uint64_t>(error.retry_after->count());
    out.message = error.message;
    out.code = error.code.value_or("");
    out.http_status = error.status;
    out.retryable = error.retryable;
    return out;
}

// The request's error carrying the decision as its rate-limit pause, which ends the turn as rate
// limited; a pause the provider already attached keeps its texts.
harness::LlmResult given_up(harness::LlmResult result, const Decision& decision, const kernel::RateLimitInfo& info) {
    // Throws if `result` holds no error; the handler calls this only after finding a 429 in it.
    auto& error = std::get<harness::LlmRequestError>(result);
    kernel::session::RateLimitPause pause = error.rate_limit.value_or(kernel::session::RateLimitPause{});
    // A give-up names no time, so a reset time the provider attached is kept.
    if (decision.kind != Decision::Kind::give_up) pause.secs_until_reset = decision.seconds;
    if (decision.reset_text) pause.reset_at_display = *decision.reset_text;
    if (decision.description) pause.reset_label = *decision.description;
    if (!pause.server_message) pause.server_message = info.message;
    error.rate_limit = std::move(pause);
    return result;
}

// Records the wait in the owner's session log. A realm without an owner gets no entry, but the
// caller still waits.
void commit_pause(const plexus::Context& ctx, std::uint64_t secs, const kernel::RateLimitInfo& info) {
    harness::AgentRef owner = harness::agent::realm_owner(ctx.core(), ctx.realm());
    if (!owner) return;
    harness::Session& log = *owner->session();
    kernel::session::RateLimitPause pause{"", "rate limited; retrying in " + std::to_string(secs) + "s", secs,
                                          info.message};
    harness::session::commit(ctx.core(), ctx.realm(), log, kernel::session::ev::RateLimitPaused{log.turn(), pause});
}

class CodingRateLimitHandler final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    CodingRateLimitHandler(plexus::Context ctx, std::shared_ptr<MountState> state, Clock& clock)
        : ctx_(std::move(ctx)), state_(std::move(state)), clock_(clock) {}

    plexus::Async<harness::LlmResult> call(harness::LlmRequest request,
                                           plexus::Next<harness::LlmRequestChain> next) override {
        const plexus::Context ctx = harness::recovery::request_context(request, ctx_);
        std::uint32_t waits = 0;
        for (;;) {
            // Passed without moving, because another round of the loop needs both again.
            harness::LlmResult result = co_await plexus::event::run_next(next, request);
            auto* error = std::get_if<harness::LlmRequestError>(&result);
            if (!error || error->status != std::optional<std::uint16_t>(429)) co_return result;

            const kernel::provider::ProviderError refused = provider_error(*error);
            kernel::RateLimitInfo info;
            info.retry_after = kernel::rate_limit_retry_after(refused);
            info.status = error->status;
            // Counts from one: with `max_attempts` at 3 the usage decision ends the request at the
            // third 429, after two waits.
            info.attempt = waits + 1;
            info.quota = kernel::is_quota_exhausted(refused);
            info.message = kernel::rate_limit_message(refused);

            Decision decision = from_engine(kernel::default_rate_limit_decision(info, clock_.wall_now()));
            bool engine_default = true;
            // With the quota exhausted the windows are not consulted; when they give no answer the
            // engine's decision stands.
            if (!info.quota) {
                UsageDecisionInputs inputs{state_->row, state_->source.get(), state_->cache};
                auto deciding = usage_decision(inputs, info);
                std::optional<Decision> usage = co_await std::move(deciding);
                if (usage) {
                    decision = std::move(*usage);
                    engine_default = false;
                }
            }
            if (decision.kind != Decision::Kind::wait) co_return given_up(std::move(result), decision, info);
            // A pause already attached means no waiting here; the seconds of the planned wait are
            // still passed on as the reset time.
            if (error->rate_limit) co_return given_up(std::move(result), Decision::stop(decision.seconds), info);
            // With five waits allowed, a request is sent on from here at most six times.
            if (waits >= kRateLimitMaxWaits) co_return given_up(std::move(result), Decision::give_up(), info);
            ++waits;

            // A first 429 with nothing to go by is usually momentary: retry after a second, quietly.
            const bool quiet_first = waits == 1 && engine_default && !info.retry_after && !info.quota;
            // A second 429 of the same sort waits the engine's time and is recorded.
            const std::uint64_t secs = quiet_first ? 1 : decision.seconds;
            const std::chrono::seconds wait(static_cast<std::chrono::seconds::rep>(secs));
            // Reserved before the pause is recorded, so a wait the budget refuses leaves no entry
            // claiming a retry. `error` points into `result`, so the added reason travels with it.
            if (auto exhausted = harness::recovery::reserve_shared_budget(request, wait, "rate_limit_coding")) {
                error->message = harness::recovery::with_reason(error->message, *exhausted);
                co_return result;
            }
            if (!quiet_first) commit_pause(ctx, secs, info);
            Result<void> slept = co_await async::sleep_on(clock_, wait);
            // A sleep that fails ends the request with the 429 in hand instead of sending it
            // again.
            if (!slept) co_return result;
        }
    }

private:
    plexus::Context ctx_;
    std::shared_ptr<MountState> state_;
    Clock& clock_;
};

plexus::Async<Result<void>> mount_rate_limit_coding(std::shared_ptr<UsageWindowSource> source, Clock& clock,
                                                    plexus::Context ctx, const plexus::RowConfig& config) {
    // Anything but a table reads as an empty configuration.
    const plexus::RowConfig table = config.table() && !config.table()->is_table() ? plexus::RowConfig() : config;
    auto row = plexus::row_config::read_for_mount<RateLimitCodingRow>(ctx, table);
    if (!row) co_return std::move(row).error();
    auto state = std::make_shared<MountState>(std::move(*row), std::move(source), clock);
    harness::event::on_request_pipeline(ctx, std::make_shared<CodingRateLimitHandler>(ctx, std::move(state), clock),
                                        plexus::Priority::high);
    co_return ok();
}

}  // namespace rate_limit_coding_detail

// Each mount gets its own window cache over the same source. The clock is captured by reference
// and must outlive the row and its handlers.
std::shared_ptr<plexus::Plugin> rate_limit_coding_row(std::shared_ptr<UsageWindowSource> usage, Clock& clock) {
    return harness::policy::make_row(
        {"rate-limit-coding",
         "a 429 decided from the Brevix usage windows when on the gateway, the kernel's default otherwise", {}, {}, {}},
        [usage = std::move(usage), &clock](plexus::Context ctx, const plexus::RowConfig& config) {
            return rate_limit_coding_detail::mount_rate_limit_coding(usage, clock, std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::host_rows

#pragma GCC diagnostic pop
