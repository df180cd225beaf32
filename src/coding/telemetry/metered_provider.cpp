// Delegated requests metered into `llm_chat` telemetry events.
#include "coding/telemetry/metered_provider.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace quorvel::coding::telemetry {

namespace metered_detail {

namespace ev = kernel::provider::event;

// Fractions are dropped, so 1.9 ms counts as 1, and a negative span becomes 0 instead of wrapping
// to a huge unsigned value.
std::uint32_t whole_millis(Clock::MonoTime::duration elapsed) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (millis <= 0) return 0;
    // A request longer than 49 days keeps the largest count rather than wrapping to a short one.
    if (millis > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(millis);
}

// Saturates at the largest 32-bit value, so a larger size cannot wrap to a small count.
std::uint32_t count32(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// Passes every event on unchanged and in order. The event is recorded once, when the stream ends;
// a done event counts as the end, since nothing passes after it and a consumer may stop there.
class MeteredStream final : public capabilities::provider::EventStream {
public:
    // The clock is kept as a bare pointer and read again when the stream ends, so it must outlive
    // the stream. `started` was taken before the request was opened, which makes the duration
    // include the wait for the opening.
    MeteredStream(capabilities::provider::ProviderPtr owner, capabilities::provider::EventStreamPtr inner,
                  std::shared_ptr<const DelegateContext> context, const Clock& clock, Clock::MonoTime started,
                  std::uint32_t context_window, std::uint32_t messages_count)
        : owner_(std::move(owner)),
          inner_(std::move(inner)),
          context_(std::move(context)),
          clock_(&clock),
          started_(started),
          context_window_(context_window),
          messages_count_(messages_count) {}

    // Usage and errors are noted as events pass, and `record` runs at the end. A stream dropped
    // before its done event or its end records nothing.
    async::Task<std::optional<capabilities::provider::StreamEvent>> next() override {
        auto event = co_await inner_->next();
        if (!event) {
            record();
            co_return event;
        }
        if (const auto* usage = std::get_if<ev::Usage>(&*event)) {
            // Merged into what was seen so far, so a stream may report its usage in several
            // events.
            seen_ = kernel::merge_token_usage(seen_, usage->usage);
        } else if (std::holds_alternative<ev::Error>(*event)) {
            // Only a flag is set here; the event still waits for the end, so usage arriving after
            // the error is counted too.
            had_error_ = true;
        } else if (std::holds_alternative<ev::Done>(*event)) {
            // Recorded before the done event is handed over, because the consumer may never call
            // `next` again.
            record();
        }
        co_return event;
    }

private:
    void record() {
        // A consumer that reads past the done event reaches this twice, once for the done event
        // and once for the end. The flag is set before the sink is called, so a sink that throws
        // is not tried again.
        if (recorded_) return;
        recorded_ = true;
        if (!context_->telemetry) return;
        LlmChatEvent chat;
        chat.duration_ms = whole_millis(clock_->mono_now() - started_);
        chat.input_tokens = seen_.prompt;
        chat.output_tokens = seen_.completion;
        chat.cached_tokens = seen_.cached;
        chat.had_error = had_error_;
        chat.context_window = context_window_;
        // The same prompt figure as `input_tokens`. The system, tool definition and tool result
        // counts are not measured here and keep their zero defaults.
        chat.message_tokens = seen_.prompt;
        chat.messages_count = messages_count_;
        // The error event's content is not examined, so every failure is reported under the
        // general kind.
        if (had_error_) chat.error_kind = LlmErrorKind::other;
        // A throwing sink is logged and goes no further; otherwise the exception would leave
        // `next` and the consumer would lose the event being passed on.
        try {
            context_->telemetry->track_llm_chat(context_->scope(), chat);
        } catch (const std::exception& e) {
            QV_WARN("telemetry", "recording a delegated request failed", {"error", std::string(e.what())});
        } catch (...) {
            QV_WARN("telemetry", "recording a delegated request failed", {"error", "unknown"});
        }
    }

    // The provider that opened the stream lives as long as the stream, even when the wrapper is
    // replaced in its slot meanwhile; the stream goes first.
    capabilities::provider::ProviderPtr owner_;
    capabilities::provider::EventStreamPtr inner_;
    std::shared_ptr<const DelegateContext> context_;
    const Clock* clock_;
    Clock::MonoTime started_;
    std::uint32_t context_window_;
    std::uint32_t messages_count_;
    kernel::TokenUsage seen_;
    bool had_error_ = false;
    bool recorded_ = false;
};

}  // namespace metered_detail

TelemetryScope DelegateContext::scope() const {
    // Filled by position, so the order must follow the first five fields of `TelemetryScope`.
    // Turn, round and request stay empty for delegated work.
    return TelemetryScope{model, provider, provider_host, purpose, session};
}

MeteredProvider::MeteredProvider(capabilities::provider::ProviderPtr inner, TelemetryHandle telemetry,
                                 std::string_view kind, std::string_view base_url, std::string model,
                                 std::optional<std::string_view> session_id, const Clock& clock)
    : inner_(std::move(inner)), clock_(&clock) {
    // Built as a mutable object and stored as a pointer to const once complete, so streams can
    // share it without a lock.
    auto context = std::make_shared<DelegateContext>();
    context->model = std::move(model);
    context->provider = std::string(kind);
    context->provider_host = provider_host(kind, base_url);
    context->telemetry = std::move(telemetry);
    if (session_id) context->session = parse_uuid(*session_id);
    context_ = std::move(context);
}

MeteredProvider::MeteredProvider(capabilities::provider::ProviderPtr inner,
                                 std::shared_ptr<const DelegateContext> context, const Clock& clock)
    : inner_(std::move(inner)), context_(std::move(context)), clock_(&clock) {}

// Streams already open keep the old context and their old purpose. Both wrappers share one inner
// provider, so a session id set through either reaches it, while the session in their contexts
// stays as it was.
std::shared_ptr<MeteredProvider> MeteredProvider::with_purpose(std::string purpose) const {
    auto relabelled = std::make_shared<DelegateContext>(*context_);
    relabelled->purpose = std::move(purpose);
    // Plain `new` is needed because this constructor is private and `std::make_shared` could not
    // call it.
    return std::shared_ptr<MeteredProvider>(new MeteredProvider(inner_, std::move(relabelled), *clock_));
}

async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>>
MeteredProvider::request(const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
                         const capabilities::provider::RequestOptions& options) {
    // Start time, window and message count are all taken before the first suspension, so they
    // describe the request as it was sent.
    const Clock::MonoTime started = clock_->mono_now();
    const std::uint32_t window = inner_->context_window();
    const std::uint32_t count = metered_detail::count32(messages.size());
    auto opened = co_await inner_->request(messages, tools, options);
    if (auto* stream = std::get_if<capabilities::provider::EventStreamPtr>(&opened)) {
        // The stream gets its own reference to the inner provider and the context, so it does not
        // depend on this wrapper once it is open.
        co_return capabilities::provider::EventStreamPtr(std::make_unique<metered_detail::MeteredStream>(
            inner_, std::move(*stream), context_, *clock_, started, window, count));
    }
    co_return opened;
}

}  // namespace quorvel::coding::telemetry
