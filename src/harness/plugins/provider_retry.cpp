// The `llm-retry` row: sends a request again after a transient failure, with a doubling back-off.
#include "harness/plugins/provider_retry.hpp"

#include <algorithm>
#include <limits>

#include "base/async/clock_sleep.hpp"
#include "base/log.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/recovery.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::provider_retry {

using std::chrono::milliseconds;

namespace {

constexpr std::string_view kRetryTarget = "quorvel_harness::loop_policy";
constexpr auto kLongestServerWait = std::chrono::seconds(60);

// These statuses are refused before the provider's own retryable flag is read. A 429 is in the
// list, so this row leaves it alone; the `llm-rate-limit` row handles that status with its own
// wait.
bool client_status(std::uint16_t status) {
    return status == 400 || status == 401 || status == 403 || status == 404 || status == 429;
}

// Resends the request in a loop around the rest of the chain. Two limits apply together:
// `attempts_` for this call, and the recovery budget carried by the request, which other rows draw
// on too.
class RetryHandler final : public plexus::ChainHandler<LlmRequestChain> {
public:
    // The row's unsigned values are clamped before the cast, so a huge setting neither turns
    // negative nor overflows when it is later converted to nanoseconds.
    RetryHandler(plexus::Context ctx, const plexus::RetryRow& row, Clock& clock)
        : ctx_(std::move(ctx)),
          clock_(clock),
          backoff_(static_cast<milliseconds::rep>(std::min<std::uint64_t>(row.backoff_ms, kMaxMs))),
          cap_(static_cast<milliseconds::rep>(std::min<std::uint64_t>(row.cap_ms, kMaxMs))),
          recovery_wait_(std::chrono::seconds(std::min<std::uint64_t>(row.recovery_wait_secs, kMaxSecs))),
          attempts_(row.attempts) {}

    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        // A budget already on the request is kept, so nested recovery steps share one allowance. A
        // new one gets at least one attempt, even when the row says 0.
        if (!request.recovery_budget)
            request.recovery_budget = std::make_shared<kernel::RecoveryBudget>(recovery_wait_, std::max(attempts_, 1u));
        const plexus::Context ctx = recovery::request_context(request, ctx_);
        // Counts sends, the first included. With `attempts_` at 3, failures at 1 and 2 are retried
        // and the third result is final; 0 and 1 both mean a single send.
        std::uint32_t local = 1;
        for (;;) {
            // `next` and `request` are passed without a move because a later round needs them
            // again.
            LlmResult result = co_await plexus::event::run_next(next, request);
            // Points into `result`, so editing `error->message` below changes what the caller
            // receives.
            auto* error = std::get_if<LlmRequestError>(&result);
            if (!error) co_return result;
            const bool transient = retryable(*error, request.nudge);
            if (transient && local < attempts_) {
                // A server wait of exactly 60 s is still accepted; a longer one returns the
                // provider's error at once, without drawing on the budget.
                if (error->retry_after && *error->retry_after > kLongestServerWait) {
                    QV_INFO(kRetryTarget, "provider retry stopped: server wait exceeds automatic recovery allowance",
                            {"retry_after_secs", static_cast<std::uint64_t>(
                                                     std::chrono::duration_cast<std::chrono::seconds>(*error->retry_after).count())});
                    co_return result;
                }
                const milliseconds wait = delay(local, error->retry_after, backoff_, cap_);
                // The wait is reserved before the notice and the sleep, so a refused retry is not
                // announced. The refusal's reason is added to the provider's message.
                if (auto refused = recovery::reserve_shared_budget(request, wait, "provider_retry")) {
                    error->message = recovery::with_reason(error->message, *refused);
                    co_return result;
                }
                recovery::commit_notice(ctx, kernel::session::NoticeKind::ProviderRetry, error->message,
                                        numbering(request, local, wait));
                Result<void> slept = co_await async::sleep_on(clock_, wait);
                // If the sleep fails, the caller gets the last provider error and nothing more is
                // sent.
                if (!slept) co_return result;
                ++local;
                continue;
            }
            if (transient) {
                // Local attempts are used up here. The zero wait is requested for the refusal
                // reason it may give; the error is returned either way.
                if (auto refused = recovery::reserve_shared_budget(request, std::chrono::nanoseconds(0), "provider_retry"))
                    error->message = recovery::with_reason(error->message, *refused);
            }
            QV_DEBUG(kRetryTarget, "provider retry finished without another attempt", {"local_attempt", local},
                     {"max_local_attempts", attempts_}, {"retryable", transient},
                     {"http_status", error->status ? std::to_string(*error->status) : std::string("none")});
            co_return result;
        }
    }

private:
    // Largest millisecond count that still fits in a signed 64-bit nanosecond count.
    static constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000);
    static constexpr std::uint64_t kMaxSecs = kMaxMs / 1000;

    // Numbered from the shared budget once the model call has drawn from it, else locally.
    kernel::session::RetryAttempt numbering(const LlmRequest& request, std::uint32_t local, milliseconds wait) const {
        kernel::session::RetryAttempt attempt;
        attempt.backoff_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        const kernel::RecoveryBudgetSnapshot s = request.recovery_budget->snapshot();
        if (s.attempts >= 1) {
            attempt.attempt = s.attempts;
            // One less than the budget's maximum, because the first send is not a retry: a budget
            // of 3 attempts shows at most 2.
            attempt.max_attempts = s.max_attempts > 0 ? s.max_attempts - 1 : 0;
        } else {
            attempt.attempt = local;
            attempt.max_attempts = attempts_ > 0 ? attempts_ - 1 : 0;
        }
        return attempt;
    }

    plexus::Context ctx_;
    Clock& clock_;
    milliseconds backoff_;
    milliseconds cap_;
    std::chrono::nanoseconds recovery_wait_;
    // Total sends allowed, not the number of retries.
    std::uint32_t attempts_;
};

plexus::Async<Result<void>> mount_retry(plexus::Context ctx, const plexus::RowConfig& config, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<plexus::RetryRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    event::on_request_pipeline(ctx, std::make_shared<RetryHandler>(ctx, *row, clock), plexus::Priority::high);
    co_return ok();
}

}  // namespace

// The exclusions come first and override the provider's flag: a 429 marked retryable gives false,
// a 503 marked retryable gives true. An empty reply outside a nudge is retried even without the
// flag.
bool retryable(const LlmRequestError& error, bool nudge) {
    if (error.context_overflow) return false;
    if (error.status && client_status(*error.status)) return false;
    if (error.code == "request_recovery_exhausted") return false;
    if (error.partial || error.saw_tool_stream) return false;
    if (error.empty_reply && nudge) return false;
    return error.retryable || error.empty_reply;
}

// `cap` does not limit a server wait. With a backoff of 500 ms and a cap of 8000 ms, attempt 3
// gives 500 x 4 = 2000 ms, and attempt 6 gives 16000 ms, cut to 8000 ms.
milliseconds delay(std::uint32_t attempt, std::optional<milliseconds> retry_after, milliseconds backoff, milliseconds cap) {
    if (retry_after) return std::max(*retry_after, milliseconds(1000));
    // Attempts 0 and 1 both mean no doubling. The ceiling of 20 keeps the shift below within 64
    // bits.
    const std::uint32_t doublings = std::min<std::uint32_t>(attempt > 0 ? attempt - 1 : 0, 20);
    const auto base = static_cast<std::uint64_t>(std::max<milliseconds::rep>(backoff.count(), 0));
    const std::uint64_t factor = std::uint64_t{1} << doublings;
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
    // Dividing the limit first detects overflow without multiplying; an oversized product becomes
    // the limit and is then cut by `cap`.
    const std::uint64_t product = base > limit / factor ? limit : base * factor;
    return std::min(milliseconds(static_cast<milliseconds::rep>(product)), cap);
}

}  // namespace quorvel::harness::provider_retry

namespace quorvel::harness::policy {

// The clock is held by reference here and in the handler, so it must outlive both the plugin and
// its running requests.
std::shared_ptr<plexus::Plugin> llm_retry_row(Clock& clock) {
    return make_row({"llm-retry", "retry a transient provider failure with doubling backoff, honouring a real Retry-After",
                     {}, {}, {}},
                    [&clock](plexus::Context ctx, const plexus::RowConfig& config) {
                        return provider_retry::mount_retry(std::move(ctx), config, clock);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
