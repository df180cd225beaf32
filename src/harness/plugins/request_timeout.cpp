// The `llm-request-timeout` row: an upper bound on the whole duration of one model request.
#include <limits>

#include "base/async/timeout.hpp"
#include "harness/plugins/agent_request.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::request_timeout {

namespace {

// Limits how long the rest of the request chain may take. The row reads its number of seconds when
// it mounts; zero installs nothing, and otherwise a high-priority handler races the remaining
// chain against the clock. A result that arrives in time passes through unchanged, a timeout
// becomes a retryable request error, and another failure of the race is thrown as a cancellation.
// The clock is held by reference from the row down to the handler, so it must outlive both.
class TimeoutHandler final : public plexus::ChainHandler<LlmRequestChain> {
public:
    TimeoutHandler(std::uint64_t secs, Clock& clock) : secs_(secs), clock_(clock) {}

    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        // The largest number of whole seconds that fits in nanoseconds, 9,223,372,036 with a
        // 64-bit count. A larger limit would overflow when converted, so such a request runs
        // without a bound.
        constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000000000);
        if (secs_ > kLongest) co_return co_await plexus::event::run_next(std::move(next), std::move(request));
        // Covers only what follows this handler in the chain; time already spent in handlers
        // before it does not count.
        auto rest = plexus::event::run_next(std::move(next), std::move(request));
        Result<LlmResult> raced =
            co_await async::with_timeout_on(clock_, std::chrono::seconds(secs_), std::move(rest));
        if (raced) co_return std::move(*raced);
        // Cancellation has to unwind the caller. Returned as a request error, it would look like a
        // failure of the model.
        if (raced.error().kind() != ErrorKind::timed_out) throw async::Cancelled();
        LlmRequestError error = agent_request::plain_error("the model request exceeded " + std::to_string(secs_) + "s");
        error.retryable = true;
        co_return error;
    }

private:
    std::uint64_t secs_;
    Clock& clock_;
};

plexus::Async<Result<void>> mount_timeout(plexus::Context ctx, const plexus::RowConfig& config, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<plexus::TimeoutRow>(ctx, config);
    // An unreadable configuration fails the mount before any handler is installed.
    if (!row) co_return std::move(row).error();
    if (row->request_secs == 0) co_return ok();
    event::on_request_pipeline(ctx, std::make_shared<TimeoutHandler>(row->request_secs, clock), plexus::Priority::high);
    co_return ok();
}

}  // namespace

}  // namespace quorvel::harness::request_timeout

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> llm_request_timeout_row(Clock& clock) {
    return make_row({"llm-request-timeout", "optionally bound the total duration of one model request", {}, {}, {}},
                    [&clock](plexus::Context ctx, const plexus::RowConfig& config) {
                        return request_timeout::mount_timeout(std::move(ctx), config, clock);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
