// Content watchdog: two limits, one deadline per wait, progress only from content events.
#include "capabilities/provider/watchdog.hpp"

#include <charconv>

#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider::watchdog {

using namespace std::chrono;
namespace ev = kernel::provider::event;

// Empty pieces don't count, so a service that keeps sending blank text can't hold off the
// deadline. A tool-call delta counts once it brings arguments, an id or a name; a complete tool
// call always does.
bool counts_as_content(const StreamEvent& e) {
    if (auto* t = std::get_if<ev::Text>(&e)) return !t->text.empty();
    if (auto* r = std::get_if<ev::Reasoning>(&e)) return !r->text.empty();
    if (auto* b = std::get_if<ev::ReasoningBlock>(&e)) return !b->opaque.empty();
    if (std::holds_alternative<ev::ToolCall>(e)) return true;
    if (auto* d = std::get_if<ev::ToolCallDelta>(&e))
        return !d->arguments.empty() || (d->id && !d->id->empty()) || (d->name && !d->name->empty());
    return false;
}

// Time runs from construction, so a new connection needs a new watchdog to get the full
// first-content limit.
ContentWatchdog::ContentWatchdog(Limit first, Limit idle, const Clock& clock)
    : first_content_limit_(first), stream_idle_limit_(idle), started_at_(clock.mono_now()), clock_(&clock) {}

// The first content event also switches current_limit() and phase() from the first-content stage
// to the idle stage, for good.
void ContentWatchdog::note_event(const StreamEvent& event) {
    if (counts_as_content(event)) last_content_at_ = clock_->mono_now();
}

Limit ContentWatchdog::current_limit() const { return last_content_at_ ? stream_idle_limit_ : first_content_limit_; }

// The limit is counted from the last content, or from the start when there was none. Without a
// limit there is no deadline and the wait is unbounded.
std::optional<Clock::MonoTime> ContentWatchdog::deadline() const {
    const Limit limit = current_limit();
    if (!limit) return std::nullopt;
    const Clock::MonoTime ref = last_content_at_.value_or(started_at_);
    // Compares with the room left on the clock before adding, as a very large limit would overflow
    // the time point.
    if (*limit > duration_cast<milliseconds>(Clock::MonoTime::max() - ref)) return Clock::MonoTime::max();
    return ref + *limit;
}

nanoseconds ContentWatchdog::silence() const {
    return duration_cast<nanoseconds>(clock_->mono_now() - last_content_at_.value_or(started_at_));
}

std::string_view ContentWatchdog::phase() const { return last_content_at_ ? "stream_idle" : "first_content"; }

namespace {

// Takes whole seconds only. Blank text, "30s" or "-5" count as unset and give the caller's
// default, but 0 is a real limit of zero, not "no limit".
Limit env_secs(const EnvSnapshot& env, std::string_view name) {
    auto v = env.get(name);
    if (!v) return std::nullopt;
    std::string_view t = detail::trim(*v);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The upper bound also keeps the multiplication below from overflowing: 100,000,000 s is
    // 100,000,000,000 ms.
    if (t.empty() || ec != std::errc{} || p != t.data() + t.size() || n > 100'000'000) return std::nullopt;
    return milliseconds(n * 1000);
}

}  // namespace

Limits limits_from_env(const EnvSnapshot& env) {
    const milliseconds idle = env_secs(env, "QUORVEL_STREAM_TIMEOUT_SECS").value_or(seconds(300));
    // With the first-token variable unset, an idle limit of 900 s gives 900 s here too, and one of
    // 60 s gives 600 s.
    const milliseconds first = env_secs(env, "QUORVEL_FIRST_TOKEN_TIMEOUT_SECS").value_or(std::max<milliseconds>(idle, seconds(600)));
    return {first, idle};
}

Limits harness_limits() { return {milliseconds(seconds(120)), milliseconds(seconds(120))}; }

namespace {

// The watchdog's deadline on the real monotonic clock the transfer waits with.
std::optional<steady_clock::time_point> real_deadline(const ContentWatchdog& dog) {
    const auto deadline = dog.deadline();
    if (!deadline) return std::nullopt;
    // The watchdog may run on another clock than the transfer, so only the remaining time is
    // carried over: a 120 s limit after 50 s of silence leaves 70 s from now. A passed deadline
    // gives a negative rest and a time point in the past.
    const auto left = *deadline - dog.clock().mono_now();
    // Beyond a year the deadline is treated as endless; adding such a rest, as from
    // MonoTime::max(), could overflow.
    if (left > hours(24 * 365)) return steady_clock::time_point::max();
    return steady_clock::now() + duration_cast<steady_clock::duration>(left);
}

void log_exceeded(const ContentWatchdog& dog) {
    std::vector<std::pair<std::string, std::string>> fields = {{"phase", std::string(dog.phase())}};
    // Left out of the record when the current phase has no limit.
    if (auto limit = dog.current_limit()) fields.emplace_back("budget_ms", std::to_string(limit->count()));
    fields.emplace_back("silent_ms", std::to_string(duration_cast<milliseconds>(dog.silence()).count()));
    detail::log_record({detail::LogLevel::warn, std::string(detail::kTargetRetry), "provider content deadline exceeded",
                        std::move(fields)});
}

}  // namespace

HttpTransfer::BodyItem next_with_deadline(const ContentWatchdog& dog, HttpTransfer& source, const CancelToken* cancel) {
    auto item = source.next_chunk(real_deadline(dog), cancel);
    if (item.kind == HttpTransfer::BodyItem::Kind::timed_out) log_exceeded(dog);
    return item;
}

async::Task<HttpTransfer::BodyItem> next_with_deadline_async(const ContentWatchdog& dog, HttpTransfer& source,
                                                             const CancelToken* cancel) {
    // Fixed once before suspending. The watchdog, the transfer and the token are used across the
    // suspension and must outlive the task.
    const auto deadline = real_deadline(dog);
    HttpTransfer::BodyItem item = co_await source.next_chunk_async(deadline, cancel);
    if (item.kind == HttpTransfer::BodyItem::Kind::timed_out) log_exceeded(dog);
    co_return item;
}

// Reads the watchdog as it stands, so call it before noting further events. Example: "stream idle
// timeout (first_content): no content for 120000ms; limit 120000ms".
ProviderError timeout_error(const ContentWatchdog& dog) {
    ProviderError e;
    e.message = "stream idle timeout (" + std::string(dog.phase()) + "): no content for " +
                std::to_string(duration_cast<milliseconds>(dog.silence()).count()) + "ms";
    if (auto limit = dog.current_limit()) e.message += "; limit " + std::to_string(limit->count()) + "ms";
    e.code = "stream_idle_timeout";
    // Not retryable by default; the wire stream raises this when its caller has a recovery budget
    // and no content was released.
    e.retryable = false;
    return e;
}

}  // namespace quorvel::capabilities::provider::watchdog
