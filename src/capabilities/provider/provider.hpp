// The model back-end interface, its request options and the stream of events every back end returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "kernel/message.hpp"
#include "kernel/provider/stream_event.hpp"
#include "kernel/recovery_budget.hpp"
#include "kernel/request.hpp"

namespace quorvel::capabilities::provider {

using StreamEvent = kernel::provider::StreamEvent;
using ProviderError = kernel::provider::ProviderError;

// The options of one request: the engine's chat options, plus who handles recovery.
struct RequestOptions : kernel::ChatOptions {
    // Present when the caller retries the whole request itself: the back end then makes one attempt.
    std::optional<kernel::RecoveryBudget> recovery_budget;
    // Status 429 is handed back to the caller instead of being retried.
    bool caller_handles_rate_limit = false;
    // Cancelling it ends the opening and the stream and aborts the transfer, as cancelling the
    // awaiting task or dropping the stream does.
    std::optional<async::CancelToken> cancel;
};

// Events of one model round until it ends; dropping it abandons the round and its connection.
class EventStream {
public:
    virtual ~EventStream() = default;
    // The next event; nothing once the stream has ended. Failures arrive as an Error event.
    virtual async::Task<std::optional<StreamEvent>> next() = 0;
};
using EventStreamPtr = std::unique_ptr<EventStream>;

class Provider {
public:
    virtual ~Provider() = default;
    // The model id sent on the wire.
    virtual std::string_view model() const = 0;
    // Tokens; 0 when unknown.
    virtual std::uint32_t context_window() const = 0;
    virtual bool supports_vision() const = 0;
    virtual std::vector<std::string> reasoning_effort_levels() const = 0;
    // The first call binds the session; later calls are ignored.
    virtual void set_session_id(std::string_view id) = 0;
    // Opens one model round: the stream once the response headers are in, or the failure before it.
    virtual async::Task<std::variant<EventStreamPtr, ProviderError>> request(const std::vector<kernel::Message>& messages,
                                                                               const std::vector<kernel::ToolDef>& tools,
                                                                               const RequestOptions& options) = 0;
};
using ProviderPtr = std::shared_ptr<Provider>;

// A set-once text cell, safe to read and set from any task.
class SessionIdCell {
public:
    void set(std::string_view id) {
        std::call_once(once_, [&] {
            value_ = std::string(id);
            set_.store(true, std::memory_order_release);
        });
    }
    // Empty until set.
    std::string_view get() const { return set_.load(std::memory_order_acquire) ? std::string_view(value_) : std::string_view(); }

private:
    std::once_flag once_;
    std::string value_;
    std::atomic<bool> set_{false};
};

// Keeps the stream contract over the raw events of a parser: metadata before the first content is
// held back until the first content, Error or Done; ResponseId and ResponseModel pass at most once;
// nothing passes after Done or Error.
class StreamContract {
public:
    // The events to yield, in order, for one raw event.
    std::vector<StreamEvent> push(StreamEvent event);
    bool ended() const { return ended_; }

private:
    std::vector<StreamEvent> held_;
    bool content_seen_ = false;
    bool response_id_seen_ = false;
    bool response_model_seen_ = false;
    bool ended_ = false;
};

}  // namespace quorvel::capabilities::provider
