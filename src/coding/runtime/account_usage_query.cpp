// The account usage query task and the runtime's hand-over to it.
#include "coding/runtime/account_usage_query.hpp"

#include <utility>

#include "base/async/cancel.hpp"
#include "base/async/clock_recv.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace account_usage_detail {

constexpr std::string_view kAccountLogTarget = "quorvel_coding::runtime";

// Everything is taken by value because this task can outlive the `BoundedCall` that spawned it.
// The send result is dropped, since by then the receiver may be gone.
template <typename T>
async::Task<void> deliver_account_call(async::Task<Result<T>> call, async::CancelToken stop,
                                       async::OneshotSender<Result<T>> out) {
    Result<T> got = co_await async::with_cancel(std::move(stop), std::move(call));
    (void)out.send(std::move(got));
}

// One of the source's queries running on its own task, so that several run at once; awaiting it
// gives its answer, or an error once `deadline` passes on `clock` (the query is then cancelled).
template <typename T>
class BoundedCall {
public:
    // The query starts on construction, not when `result` is awaited, so several objects built in
    // a row have their queries under way together.
    explicit BoundedCall(async::Task<Result<T>> call) {
        auto channel = async::make_oneshot<Result<T>>();
        answer_ = std::make_unique<async::OneshotReceiver<Result<T>>>(std::move(channel.second));
        async::spawn(deliver_account_call(std::move(call), stop_, std::move(channel.first)), "account-usage-call");
    }
    // A copy would cancel the query when it was destroyed, while the other object was still
    // waiting for it.
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;
    // Leaving the scope stops a query that is still running, whether its deadline passed or the
    // waiting task was itself dropped.
    ~BoundedCall() { stop_.cancel(); }

    async::Task<Result<T>> result(const Clock& clock, Clock::MonoTime deadline) {
        // An answer that came while an earlier query was awaited counts even once the time is up.
        auto ready = co_await answer_->recv_until(std::chrono::steady_clock::now());
        // Here `timed_out` means only that nothing has arrived yet. A query that itself failed
        // with a timeout sits in the inner result, so it counts as an answer and is returned at
        // once.
        if (ready || ready.error().kind() != ErrorKind::timed_out) co_return unwrapped(std::move(ready));
        auto got = co_await async::recv_by(clock, *answer_, deadline);
        co_return unwrapped(std::move(got));
    }

private:
    // The outer result tells whether the channel delivered, the inner one whether the query
    // succeeded; callers get a single error for either failure.
    static Result<T> unwrapped(Result<Result<T>> got) {
        if (!got) return std::move(got).error();
        return std::move(*got);
    }

    async::CancelToken stop_;
    std::unique_ptr<async::OneshotReceiver<Result<T>>> answer_;
};

}  // namespace account_usage_detail

// `source` and `clock` are held by reference, so both must outlive the awaited task.
async::Task<Result<std::vector<parts::RateLimitWindow>, std::string>> bounded_rate_limit_windows(
    const parts::RateLimitSource& source, const Clock& clock) {
    const Clock::MonoTime deadline = clock.mono_now() + kAccountQueryLimit;
    account_usage_detail::BoundedCall<std::vector<parts::RateLimitWindow>> windows(source.windows());
    Result<std::vector<parts::RateLimitWindow>> got = co_await windows.result(clock, deadline);
    if (!got) co_return got.error().to_string();
    co_return std::move(*got);
}

// The task shares ownership of the source, but `clock` is a plain reference and must outlive it. A
// null source gives an empty answer with no error in it.
async::Task<void> answer_account_usage(std::shared_ptr<const parts::RateLimitSource> source, bool windows_only,
                                       Reply<Shared<AccountUsageAnswer>> reply, const Clock& clock) {
    namespace d = account_usage_detail;
    auto answer = std::make_shared<AccountUsageAnswer>();
    if (source && windows_only) {
        auto asking = bounded_rate_limit_windows(*source, clock);
        Result<std::vector<parts::RateLimitWindow>, std::string> windows = co_await std::move(asking);
        if (windows)
            answer->windows = std::move(*windows);
        else
            answer->windows_error = std::move(windows).error();
    } else if (source) {
        // One deadline covers all three queries, so the whole wait is about 3 seconds, not 9. If
        // the windows use up the full time, a usage figure that came after 1 second is still taken
        // by the first check in `result`.
        const Clock::MonoTime deadline = clock.mono_now() + kAccountQueryLimit;
        // All three are built before the first await; building each one just before its own wait
        // would run them one after another against the same deadline.
        d::BoundedCall<std::vector<parts::RateLimitWindow>> windows_call(source->windows());
        d::BoundedCall<config::JsonValue> figure_call(source->usage_figure());
        d::BoundedCall<config::JsonValue> spend_call(source->spend());
        Result<std::vector<parts::RateLimitWindow>> windows = co_await windows_call.result(clock, deadline);
        Result<config::JsonValue> figure = co_await figure_call.result(clock, deadline);
        Result<config::JsonValue> spend = co_await spend_call.result(clock, deadline);
        if (windows)
            answer->windows = std::move(*windows);
        else
            answer->windows_error = windows.error().to_string();
        // A failed usage figure is simply left absent, while failed windows put their text in the
        // answer and failed spend goes to the debug log.
        if (figure) answer->usage_figure = std::move(*figure);
        if (spend) {
            answer->spend = std::move(*spend);
        } else {
            log::write(log::Level::debug, d::kAccountLogTarget, kSpendMissingEvent,
                       {{"why", spend.error().to_string()}});
        }
    }
    (void)reply.send(Shared<AccountUsageAnswer>(std::move(answer)));
}

// With no model configured the source is still asked, with an empty provider name, and decides for
// itself.
std::shared_ptr<const parts::RateLimitSource> serving_rate_limit_source(const RuntimeState& state) {
    if (!state.parts || !state.parts->rate_limit_source) return nullptr;
    const auto& model = state.config.settings.model;
    const std::string provider = model ? model->provider : std::string();
    if (!state.parts->rate_limit_source->serves(provider)) return nullptr;
    return state.parts->rate_limit_source;
}

// A request made for another generation is answered here, so its sender is not left waiting.
void start_account_usage_query(RuntimeState& state, command::DetachedQuery request) {
    if (request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::busy());
        return;
    }
    // The source is picked before the task starts, so the task never reads the runtime state,
    // which may change meanwhile; only the clock is still borrowed from it. Any nonzero option
    // asks for the windows alone.
    async::spawn(answer_account_usage(serving_rate_limit_source(state), request.option != 0, std::move(request.reply),
                                      *state.clock),
                 "account-usage-query");
}

}  // namespace quorvel::coding::runtime
