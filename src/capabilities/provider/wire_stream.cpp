// The shared wire stream: body chunks under the watchdog, lines to the dialect's parser, the
// stream contract, reconnection before the first content, and the latency record.
#include "capabilities/provider/wire_stream.hpp"

#include <deque>

#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/wait.hpp"
#include "capabilities/provider/line_framer.hpp"
#include "config/redact.hpp"

namespace quorvel::capabilities::provider {
namespace {

namespace ev = kernel::provider::event;
using BodyKind = HttpTransfer::BodyItem::Kind;

const char* wire_flag(bool b) { return b ? "true" : "false"; }

// Wider than the watchdog's test: an empty tool-call delta doesn't extend the deadline, but it
// does rule out a reconnection, since the caller may already have acted on it.
bool is_content_event(const StreamEvent& e) {
    return watchdog::counts_as_content(e) || std::holds_alternative<ev::ToolCallDelta>(e) ||
           std::holds_alternative<ev::ToolCall>(e);
}

// A pull-driven stream: next() hands out queued events and reads another body item only when the
// queue is empty. step() turns that item into raw events, and release() passes them through the
// contract into the queue. A read failure before any content leaves `pending_` set instead, and
// the following turn of the loop reconnects.
class WireStream final : public EventStream {
public:
    explicit WireStream(WireStreamInputs in)
        : in_(std::move(in)),
          secrets_(in_.response.secrets),
          dog_(new_watchdog()),
          parser_(in_.make_parser(in_.response)) {
        // The reopening request's key and header values are added to the response's own secrets,
        // so that release() can remove both from error texts.
        secrets_.merge(request_secrets(in_.reopen));
        watch_token();
    }

    ~WireStream() override {
        // The callback holds a plain pointer to the transfer, so it is unregistered before the
        // transfer goes away.
        token_watch_.reset();
        if (in_.response.transfer) in_.response.transfer->abort();
    }

    async::Task<std::optional<StreamEvent>> next() override {
        for (;;) {
            // Once the caller gave up on this call, nothing may be taken from the stream.
            const bool stop = co_await detail::cancel_requested(nullptr);
            if (stop) throw async::Cancelled();
            // Cancelling the token drops events not yet handed out and ends without an error. A
            // stream that had already ended keeps its queue, so its terminal event still arrives.
            if (!ended_ && cancel() && cancel()->is_cancelled()) {
                ready_.clear();
                end_quietly();
            }
            if (!ready_.empty()) {
                StreamEvent e = std::move(ready_.front());
                ready_.pop_front();
                co_return e;
            }
            if (ended_) co_return std::nullopt;
            // Checked only once the queue is empty, so events from the old connection are
            // delivered before a new one is opened.
            if (pending_) {
                co_await reconnect();
                continue;
            }
            HttpTransfer::BodyItem item = co_await watchdog::next_with_deadline_async(*dog_, *in_.response.transfer, cancel());
            step(std::move(item));
        }
    }

private:
    // A reconnection decided after a read failure; it survives a cancelled next().
    struct Reconnect {
        SendError error;
        bool rebuild = false;
        // Set after the backoff, so a next() cancelled during the reopening doesn't wait or
        // rebuild the pool again when called anew.
        bool slept = false;
    };

    const Clock& clock() const { return in_.reopen.clock ? *in_.reopen.clock : system_clock(); }
    Clock& mutable_clock() const { return in_.reopen.clock ? *in_.reopen.clock : system_clock(); }
    const CancelToken* cancel() const { return in_.reopen.cancel ? &*in_.reopen.cancel : nullptr; }
    bool has_budget() const { return in_.reopen.recovery_budget.has_value(); }
    std::uint64_t request_id() const { return in_.timing->request_id(); }

    // Uses the reopening request's clock, the same one the backoff sleeps on.
    std::unique_ptr<watchdog::ContentWatchdog> new_watchdog() const {
        return std::make_unique<watchdog::ContentWatchdog>(in_.limits.first_content, in_.limits.stream_idle, clock());
    }

    void diagnostic(std::vector<std::pair<std::string, std::string>> fields) const {
        fields.insert(fields.begin(), {"request_id", std::to_string(request_id())});
        detail::log_record({detail::LogLevel::warn, in_.log_target, "provider stream diagnostic", std::move(fields)});
    }

    // Each kind of item ends in release(), except a cancellation, which ends the stream, and a
    // failure that is to be reconnected, which must not produce events.
    void step(HttpTransfer::BodyItem item) {
        Events raw;
        switch (item.kind) {
            case BodyKind::chunk:
                feed(item.data, raw);
                break;
            case BodyKind::end:
                end_of_body(raw);
                break;
            case BodyKind::timed_out: {
                diagnostic({{"error_origin", "stream_watchdog"},
                            {"stream_attempt", std::to_string(attempt_)},
                            {"had_replay_sensitive_output", wire_flag(content_yielded_)}});
                ProviderError e = watchdog::timeout_error(*dog_);
                // A retry is offered only if the caller keeps a budget for it and nothing was
                // released that a repeat would duplicate.
                e.retryable = has_budget() && !content_yielded_;
                raw.push_back(ev::Error{std::move(e)});
                break;
            }
            case BodyKind::failed:
                if (!read_failed(raw)) return;  // a reconnection is pending
                break;
            case BodyKind::cancelled:
                end_quietly();
                return;
        }
        release(std::move(raw));
    }

    void feed(std::string_view bytes, Events& raw) {
        DialectParser& parser = *parser_;
        auto on_line = [&parser, &raw](std::string_view line) {
            parser.feed_line(line, raw);
            // Stops the framer at the dialect's end, so lines behind it are not parsed.
            return !parser.finished();
        };
        // A false result is handled as an overlong line: the rest of the body is useless, so the
        // transfer stops and the parser reports the failure.
        if (framer_.feed(bytes, on_line)) return;
        in_.response.transfer->abort();
        parser.fail(std::string(kLineTooLongCode), std::string(kLineTooLongMessage), raw);
    }

    void end_of_body(Events& raw) {
        if (parser_->finished()) return;
        // The last line may lack its newline. It can itself finish the parser, hence the second
        // check before the end of the body is reported.
        if (auto rest = framer_.take_rest()) parser_->feed_line(*rest, raw);
        if (!parser_->finished()) parser_->end_of_body(raw);
    }

    // A body-read failure: the end of the body, the error, or false when a reconnection is due.
    bool read_failed(Events& raw) {
        // A failed item without a stored error is treated as kind `other`, which is neither a drop
        // nor a TLS record failure.
        const SendError err = in_.response.transfer->error().value_or(SendError{});
        const bool dropped = retry::is_connection_dropped(err);
        const bool tls_record = retry::is_tls_record_failure(err);
        diagnostic({{"error_origin", "body_read"},
                    {"stream_attempt", std::to_string(attempt_)},
                    {"is_timeout", wire_flag(err.kind == SendError::Kind::timeout)},
                    {"is_decode", "false"},
                    {"is_body", wire_flag(err.kind == SendError::Kind::io || err.kind == SendError::Kind::incomplete_message)},
                    {"is_connect", wire_flag(err.kind == SendError::Kind::connect)},
                    {"is_request", "false"},
                    {"had_replay_sensitive_output", wire_flag(content_yielded_)}});
        // Once the dialect has reported its finish, a dropped connection loses nothing needed and
        // counts as a normal end.
        if (parser_->finish_seen() && dropped) {
            end_of_body(raw);
            return true;
        }
        // `attempt_` starts at 1 for the connection passed in, so a `max_connections` of 3 allows
        // two reconnections; a failure on the third is reported.
        if (!content_yielded_ && attempt_ < in_.max_connections) {
            pending_ = Reconnect{err, dropped || tls_record, false};
            return false;
        }
        interrupted(err, dropped || tls_record, raw);
        return true;
    }

    void interrupted(const SendError& err, bool rebuild, Events& raw) {
        // Renews the pool for the caller's own retry and keeps the current TLS 1.2 choice. The
        // result is ignored, as the error is reported either way.
        if (has_budget() && rebuild && in_.reopen.client) (void)in_.reopen.client->rebuild(in_.reopen.client->is_tls12());
        ProviderError e;
        e.message = retry::stream_interruption_message(err, content_yielded_, content_yielded_ ? 0 : reconnects_);
        e.code = retry::stream_error_code(err).value_or("");
        e.retryable = has_budget() && !content_yielded_;
        raw.push_back(ev::Error{std::move(e)});
    }

    // Waits, rebuilds the pool if the failure asked for it, and reopens the request. Success
    // replaces everything tied to the old connection; failure reports the original interruption.
    async::Task<void> reconnect() {
        if (!pending_->slept) {
            Clock& c = mutable_clock();
            const bool slept = co_await detail::sleep_on(c, retry::backoff_delay(attempt_, in_.reopen.policy, c.wall_now()), cancel());
            // A broken sleep has two causes. The token ends the stream quietly; otherwise the
            // awaiting task was cancelled, and `pending_` stays so that a later next() can start
            // the wait again.
            if (!slept) {
                if (cancel() && cancel()->is_cancelled()) {
                    end_quietly();
                    co_return;
                }
                throw async::Cancelled();
            }
            pending_->slept = true;
            if (pending_->rebuild && in_.reopen.client) (void)in_.reopen.client->rebuild(in_.reopen.client->is_tls12());
        }
        std::variant<OpenResponse, ProviderError> opened = co_await open_with_retry(in_.reopen);
        // Taken out before the reset because the message describes the read failure that began
        // this, not the error of the reopening.
        const Reconnect failed = std::move(*pending_);
        pending_.reset();
        if (auto* r = std::get_if<OpenResponse>(&opened)) {
            ++attempt_;
            ++reconnects_;
            token_watch_.reset();  // waits for a callback that may be aborting the old transfer
            in_.response = std::move(*r);
            // Added to the earlier secrets, not put in their place, so values from previous
            // connections stay hidden.
            secrets_.insert(in_.response.secrets.begin(), in_.response.secrets.end());
            watch_token();
            // Parser, contract, framer and watchdog all start afresh: half a line or half an event
            // from the old body must not join the new one, and the new connection gets the full
            // first-content limit.
            parser_ = in_.make_parser(in_.response);
            contract_ = StreamContract{};
            framer_ = LineFramer{};
            dog_ = new_watchdog();
            co_return;
        }
        if (cancel() && cancel()->is_cancelled()) {
            end_quietly();
            co_return;
        }
        Events raw;
        interrupted(failed.error, failed.rebuild, raw);
        release(std::move(raw));
    }

    // A cancelled token aborts the transfer at once, whether or not anyone is reading.
    void watch_token() {
        // Without a token there is nothing to watch. The registration belongs to one transfer and
        // has to be renewed whenever that is replaced.
        if (!cancel() || !in_.response.transfer) return;
        HttpTransfer* transfer = in_.response.transfer.get();
        token_watch_ = cancel()->on_cancel([transfer] { transfer->abort(); });
    }

    // Queues neither Done nor Error, so the reader simply gets nullopt.
    void end_quietly() {
        if (in_.response.transfer) in_.response.transfer->abort();
        ended_ = true;
        in_.timing->finish();
    }

    // One raw event may leave the contract as none or several. Each is marked, redacted and
    // counted before it enters the queue, because next() hands it out unchanged.
    void release(Events raw) {
        for (auto& r : raw)
            for (auto& e : contract_.push(std::move(r))) {
                // Set when content is queued, not when it is read, so a reconnection is ruled out
                // from that moment.
                if (is_content_event(e)) content_yielded_ = true;
                if (auto* err = std::get_if<ev::Error>(&e)) {
                    // A service may echo the key in an error's text or even in its code.
                    err->error.message = config::redact_secrets(secrets_, err->error.message);
                    err->error.code = config::redact_secrets(secrets_, err->error.code);
                }
                dog_->note_event(e);
                in_.timing->observe(e);
                const bool terminal = std::holds_alternative<ev::Done>(e) || std::holds_alternative<ev::Error>(e);
                ready_.push_back(std::move(e));
                if (terminal) {
                    ended_ = true;
                    in_.timing->finish();
                }
            }
        if (parser_->finished() && !ended_) {
            // A finished parser that produced no terminal event still ends the stream.
            ended_ = true;
            in_.timing->finish();
        }
    }

    // Declared first because the initializers of the secrets, the watchdog and the parser read it.
    WireStreamInputs in_;
    config::SecretSet secrets_;
    std::unique_ptr<watchdog::ContentWatchdog> dog_;
    std::unique_ptr<DialectParser> parser_;
    LineFramer framer_;
    StreamContract contract_;
    std::deque<StreamEvent> ready_;
    std::optional<Reconnect> pending_;
    std::uint32_t attempt_ = 1;
    std::uint32_t reconnects_ = 0;
    bool content_yielded_ = false;
    bool ended_ = false;
    CancelToken::Registration token_watch_;  // destroyed first: it points at the current transfer
};

}  // namespace

// The stream takes over the inputs, the open transfer included, and aborts that transfer when
// destroyed.
EventStreamPtr make_wire_stream(WireStreamInputs inputs) { return std::make_unique<WireStream>(std::move(inputs)); }

}  // namespace quorvel::capabilities::provider
