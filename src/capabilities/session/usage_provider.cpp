/*
 * Wraps a provider so that the tokens of each request it streams are added to the session's
 * metadata. A request that opens successfully has its event stream wrapped, and the wrapper
 * gathers usage while the caller pulls events. At the done event or the end of the stream, the
 * gathered counts are split into fresh and cached input and written on the blocking pool. Provider
 * and streams share one immutable booking, which keeps the session's identity and the optional
 * warning slot alive for as long as any of them needs it.
 */
#include "capabilities/session/usage_provider.hpp"

#include <algorithm>

#include "base/async/runtime.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/meta_store.hpp"

namespace quorvel::capabilities::session {

namespace {

namespace ev = kernel::provider::event;

// Passes every event through; usage reports are running totals, so each counter keeps its
// largest value, and the request's usage is booked once, at its done event or at the end.
class UsageStream final : public provider::EventStream {
public:
    UsageStream(std::shared_ptr<const UsageBooking> booking, provider::EventStreamPtr inner)
        : booking_(std::move(booking)), inner_(std::move(inner)) {}

    async::Task<std::optional<provider::StreamEvent>> next() override {
        auto event = co_await inner_->next();
        if (!event) {
            co_await book();
            co_return event;
        }
        if (const auto* usage = std::get_if<ev::Usage>(&*event)) {
            seen_ = kernel::merge_token_usage(seen_, usage->usage);
        } else if (std::holds_alternative<ev::Done>(*event)) {
            // The write is awaited before the done event is handed on, so a caller that sees it
            // knows the booking has been attempted.
            co_await book();
        }
        co_return event;
    }

private:
    // The metadata lock may be held for seconds elsewhere: the write runs on the blocking pool,
    // never on the thread that drives the stream.
    async::Task<void> book() {
        if (booked_) co_return;
        // Set before the first suspension and before the zero check, so the end of the stream
        // after a done event does not count the same tokens again.
        booked_ = true;
        // The prompt count includes the cached part. Prompt 1000 with cached 300 gives input 700
        // and cached 300. Prompt 100 with cached 150 is capped to cached 100 and input 0, where
        // the plain unsigned subtraction would wrap to a huge number.
        const std::uint32_t cached = std::min(seen_.prompt, seen_.cached);
        const TokenBreakdown tokens{seen_.prompt - cached, seen_.completion, cached};
        if (tokens == TokenBreakdown{}) co_return;
        // The closure owns a share of the booking and a copy of the counts, so the pool thread
        // touches nothing inside the stream object.
        auto write = [booking = booking_, tokens] {
            return record_detached_usage(booking->session_dir, booking->session_id, booking->provider_id,
                                         booking->model_id, tokens, *booking->clock);
        };
        Result<void> written = co_await async::spawn_blocking(write);
        // A failed write only leaves a text, replacing an earlier one. Without a slot the failure
        // is dropped, and the event still reaches the caller.
        if (!written && booking_->warnings) {
            std::lock_guard lock(booking_->warnings->mutex);
            booking_->warnings->text =
                "model usage could not be persisted; /cost may be incomplete: " + written.error().message();
        }
    }

    std::shared_ptr<const UsageBooking> booking_;
    provider::EventStreamPtr inner_;
    kernel::TokenUsage seen_;
    bool booked_ = false;
};

}  // namespace

Result<void> record_detached_usage(const std::filesystem::path& dir, std::string_view session_id,
                                   const std::string& provider_id, const std::string& model_id,
                                   const TokenBreakdown& tokens, Clock& clock) {
    // Returning early avoids taking the metadata lock for an update that would change nothing.
    if (tokens == TokenBreakdown{}) return ok();
    MetaUpdateOptions options;
    options.clock = &clock;
    auto updated = update_meta(
        dir, session_id,
        [&](SessionMeta& meta) -> Result<void> {
            merge_model_usage(meta.detached_model_usage, ModelUsageStat{provider_id, model_id, tokens});
            return ok();
        },
        options);
    if (!updated) return updated.error();
    return ok();
}

UsageProvider::UsageProvider(UsageBooking booking, provider::ProviderPtr inner)
    : booking_(std::make_shared<const UsageBooking>(std::move(booking))), inner_(std::move(inner)) {}

async::Task<std::variant<provider::EventStreamPtr, provider::ProviderError>> UsageProvider::request(
    const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
    const provider::RequestOptions& options) {
    auto opened = co_await inner_->request(messages, tools, options);
    // Only an opened stream is wrapped. An error passes through as it came and books nothing.
    if (auto* stream = std::get_if<provider::EventStreamPtr>(&opened))
        co_return provider::EventStreamPtr(std::make_unique<UsageStream>(booking_, std::move(*stream)));
    co_return opened;
}

}  // namespace quorvel::capabilities::session
