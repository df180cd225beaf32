// The `llm-rate-limit` row: waits out an HTTP 429 and sends the request again.
#include <algorithm>
#include <limits>

#include "base/async/clock_sleep.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/recovery.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::rate_limit {

namespace {

using std::chrono::seconds;

// The ceiling is 9223372036 s, the most whole seconds a signed 64-bit nanosecond count can hold.
// Waits are compared and slept in nanoseconds, so a larger setting would overflow there.
seconds bounded_secs(std::uint64_t secs) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000000);
    return seconds(static_cast<seconds::rep>(std::min(secs, kMax)));
}

// Drops the fraction, so 1.9 s is shown as 1.
std::uint64_t whole_secs(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(d).count());
}

// Resends after a 429 and passes successes and other errors straight back. It keeps its own count
// of waits per call and also draws on the request's shared recovery budget.
class RateLimitHandler final : public plexus::ChainHandler<LlmRequestChain> {
public:
    RateLimitHandler(plexus::Context ctx, const plexus::RateLimitRow& row, Clock& clock)
        : ctx_(std::move(ctx)),
          clock_(clock),
          max_wait_(bounded_secs(row.max_wait_secs)),
          fallback_(bounded_secs(row.fallback_secs)),
          max_waits_(row.max_waits) {}

    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        const plexus::Context ctx = recovery::request_context(request, ctx_);
        std::uint32_t waits = 0;
        for (;;) {
            LlmResult result = co_await plexus::event::run_next(next, request);
            auto* error = std::get_if<LlmRequestError>(&result);
            // An error without a status does not compare equal to 429, so it is returned unchanged
            // as well.
            if (!error || error->status != std::optional<std::uint16_t>(429)) co_return result;
            // With `max_waits_` at 3 the request goes out at most four times; with 0 the first 429
            // is returned.
            if (waits >= max_waits_) co_return result;
            const std::chrono::nanoseconds wait =
                error->retry_after ? std::chrono::nanoseconds(*error->retry_after) : std::chrono::nanoseconds(fallback_);
            // The limit applies to a single wait, not to their sum. With a limit of 300 s, a wait
            // of 300 s is slept and one of 301 s is returned with the reset time in its message.
            if (wait > max_wait_) {
                error->message += " (resets in " + std::to_string(whole_secs(wait)) + "s — longer than this harness waits)";
                co_return result;
            }
            // Reserving comes before the count and the notice, so a refused wait is neither
            // counted nor announced.
            if (auto refused = recovery::reserve_shared_budget(request, wait, "rate_limit")) {
                error->message = recovery::with_reason(error->message, *refused);
                co_return result;
            }
            ++waits;
            recovery::commit_notice(ctx, kernel::session::NoticeKind::RateLimited,
                                    "rate limited; waiting " + std::to_string(whole_secs(wait)) + "s (" +
                                        std::to_string(waits) + "/" + std::to_string(max_waits_) + ")");
            Result<void> slept = co_await async::sleep_on(clock_, wait);
            // A failed sleep ends the loop with the 429 that caused it, not with the sleep's own
            // error.
            if (!slept) co_return result;
        }
    }

private:
    plexus::Context ctx_;
    Clock& clock_;
    seconds max_wait_;
    // Used when the 429 carries no retry time; it must pass the `max_wait_` check too.
    seconds fallback_;
    std::uint32_t max_waits_;
};

// A row that cannot be read fails the mount before any handler is installed.
plexus::Async<Result<void>> mount_rate_limit(plexus::Context ctx, const plexus::RowConfig& config, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<plexus::RateLimitRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    event::on_request_pipeline(ctx, std::make_shared<RateLimitHandler>(ctx, *row, clock), plexus::Priority::high);
    co_return ok();
}

}  // namespace

}  // namespace quorvel::harness::rate_limit

namespace quorvel::harness::policy {

// The captured clock is a reference that the handler goes on using, so it must outlive the mounted
// row.
std::shared_ptr<plexus::Plugin> llm_rate_limit_row(Clock& clock) {
    return make_row({"llm-rate-limit", "wait out a 429, honouring a real Retry-After", {}, {}, {}},
                    [&clock](plexus::Context ctx, const plexus::RowConfig& config) {
                        return rate_limit::mount_rate_limit(std::move(ctx), config, clock);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
