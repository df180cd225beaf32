// Reads a chat-completions body under the watchdog and turns it into stream events.
#include "capabilities/provider/openai_chat/chat_stream.hpp"

#include <deque>

#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/openai_chat/sse_parser.hpp"

namespace quorvel::capabilities::provider::openai_compat {
namespace {

namespace ev = kernel::provider::event;
using Kind = HttpTransfer::BodyItem::Kind;

// Pulls a response body item by item, parses it, and queues the resulting events for the consumer.
// Each step waits under a content watchdog, feeds the parser, and passes its output through the
// stream contract before it is queued. A failed read may reopen the request, but only while no
// content or tool call has come out, since a replay would repeat it. Done, an error or
// cancellation ends the stream and finishes the timing.
std::string content_type_of(const OpenResponse& r) { return find_header(r.headers, "content-type").value_or(""); }

class ChatStreamState {
public:
    // The watchdog and parser are built from in_ through clock() and context(), so in_ must stay
    // declared before them.
    explicit ChatStreamState(ChatStreamInputs in)
        : in_(std::move(in)),
          dog_(std::make_unique<watchdog::ContentWatchdog>(in_.limits.first_content, in_.limits.stream_idle, clock())),
          parser_(std::make_unique<SseChunkParser>(context())) {}

    std::optional<StreamEvent> pull() {
        // One step may queue nothing, for instance after a reconnection, hence the loop. ended_ is
        // looked at only once the queue is empty, so the final event is still delivered.
        while (ready_.empty()) {
            if (ended_) return std::nullopt;
            step();
        }
        StreamEvent e = std::move(ready_.front());
        ready_.pop_front();
        return e;
    }

private:
    const Clock& clock() const { return in_.reopen.clock ? *in_.reopen.clock : system_clock(); }
    // A recovery budget moves retrying to the caller: this class then does not reconnect, and
    // marks errors as retryable instead.
    bool has_budget() const { return in_.reopen.recovery_budget.has_value(); }
    std::uint64_t request_id() const { return in_.timing->request_id(); }

    SseChunkParser::Context context() const {
        return {in_.reasoning_field_is_plain, in_.reopen.url, content_type_of(in_.response), request_id()};
    }

    void step() {
        Events raw;
        auto item = watchdog::next_with_deadline(*dog_, *in_.response.transfer, in_.reopen.cancel);
        switch (item.kind) {
            case Kind::chunk:
                parser_->feed_bytes(item.data, raw);
                break;
            case Kind::end:
                parser_->end_of_body(raw);
                break;
            case Kind::timed_out: {
                detail::log_record({detail::LogLevel::warn, std::string(detail::kTargetOpenAiCompat),
                                    "provider stream diagnostic",
                                    {{"request_id", std::to_string(request_id())},
                                     {"error_origin", "stream_watchdog"},
                                     {"stream_attempt", std::to_string(attempt_)},
                                     {"had_replay_sensitive_output", content_yielded_ ? "true" : "false"}}});
                ProviderError e = watchdog::timeout_error(*dog_);
                // A timeout is not retried here. It is offered to the caller as retryable only if
                // nothing has been output that a second run would repeat.
                e.retryable = has_budget() && !content_yielded_;
                raw.push_back(ev::Error{std::move(e)});
                break;
            }
            case Kind::failed:
                if (!read_failed(raw)) return;  // reconnected: read the new body
                break;
            // Cancellation ends the stream without an error event; the consumer sees only the end.
            case Kind::cancelled:
                ended_ = true;
                in_.timing->finish();
                return;
        }
        release(std::move(raw));
    }

    // A body-read failure: the end of the body, a reconnection (false), or the error.
    bool read_failed(Events& raw) {
        const SendError err = in_.response.transfer->error().value_or(SendError{});
        const bool dropped = retry::is_connection_dropped(err);
        const bool tls_record = retry::is_tls_record_failure(err);
        detail::log_record({detail::LogLevel::warn, std::string(detail::kTargetOpenAiCompat), "provider stream diagnostic",
                            {{"request_id", std::to_string(request_id())},
                             {"error_origin", "body_read"},
                             {"stream_attempt", std::to_string(attempt_)},
                             {"is_timeout", err.kind == SendError::Kind::timeout ? "true" : "false"},
                             {"is_decode", "false"},
                             {"is_body", err.kind == SendError::Kind::io || err.kind == SendError::Kind::incomplete_message
                                             ? "true"
                                             : "false"},
                             {"is_connect", err.kind == SendError::Kind::connect ? "true" : "false"},
                             {"is_request", "false"},
                             {"had_replay_sensitive_output", content_yielded_ ? "true" : "false"}}});
        // The model had already finished its answer, so losing the connection afterwards counts as
        // a normal end of the body.
        if (parser_->finish_seen() && dropped) {
            parser_->end_of_body(raw);
            return true;
        }
        // attempt_ starts at 1, so a limit of 1 rules out reconnecting, and a limit of 3 allows
        // two reconnections.
        const std::uint32_t max_attempts = has_budget() ? 1 : 3;
        if (!content_yielded_ && attempt_ < max_attempts) {
            Clock& c = in_.reopen.clock ? *in_.reopen.clock : system_clock();
            c.sleep_for(retry::backoff_delay(attempt_, in_.reopen.policy, c.wall_now()));
            // Renews the client before reopening after a dropped connection or TLS record failure;
            // passing is_tls12() back keeps the current TLS mode.
            if ((dropped || tls_record) && in_.reopen.client) (void)in_.reopen.client->rebuild(in_.reopen.client->is_tls12());
            auto opened = open_with_retry(in_.reopen);
            if (auto* r = std::get_if<OpenResponse>(&opened)) {
                ++attempt_;
                ++reconnects_;
                // The response must be replaced before the parser, because context() reads the
                // content type from it.
                in_.response = std::move(*r);
                parser_ = std::make_unique<SseChunkParser>(context());
                // The parser, contract and watchdog hold state from the old body, so all three
                // start afresh; a leftover deadline or half-parsed chunk would otherwise affect
                // the new one.
                contract_ = StreamContract{};
                dog_ = std::make_unique<watchdog::ContentWatchdog>(in_.limits.first_content, in_.limits.stream_idle, clock());
                return false;
            }
        } else if (has_budget() && (dropped || tls_record) && in_.reopen.client) {
            (void)in_.reopen.client->rebuild(in_.reopen.client->is_tls12());
        }
        // Also reached when reopening failed; the error then still describes the body read that
        // broke, not the failed reopening.
        ProviderError e;
        e.message = retry::stream_interruption_message(err, content_yielded_, content_yielded_ ? 0 : reconnects_);
        e.code = retry::stream_error_code(err).value_or("");
        e.retryable = has_budget() && !content_yielded_;
        raw.push_back(ev::Error{std::move(e)});
        return true;
    }

    // The contract can turn one parser event into several or none, so the bookkeeping below looks
    // at its output, not at the raw events.
    void release(Events raw) {
        for (auto& r : raw)
            for (auto& e : contract_.push(std::move(r))) {
                // Tool calls are counted along with content, since replaying a partly delivered
                // call would duplicate it.
                if (watchdog::counts_as_content(e) || std::holds_alternative<ev::ToolCallDelta>(e) ||
                    std::holds_alternative<ev::ToolCall>(e))
                    content_yielded_ = true;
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
            // A finished parser that produced no terminal (cannot happen) still ends the stream.
            ended_ = true;
            in_.timing->finish();
        }
    }

    ChatStreamInputs in_;
    std::unique_ptr<watchdog::ContentWatchdog> dog_;
    std::unique_ptr<SseChunkParser> parser_;
    StreamContract contract_;
    std::deque<StreamEvent> ready_;
    // Counts the opened bodies including the first, and grows only when a reopening succeeds.
    std::uint32_t attempt_ = 1;
    std::uint32_t reconnects_ = 0;
    // Never reset once true, and set when an event is queued, before the consumer has taken it.
    bool content_yielded_ = false;
    bool ended_ = false;
};

}  // namespace

EventStreamPtr make_chat_stream(ChatStreamInputs inputs) {
    // Shared ownership lets the callable be copied while every copy works on the same state, which
    // lives as long as any of them.
    auto state = std::make_shared<ChatStreamState>(std::move(inputs));
    return make_blocking_stream([state] { return state->pull(); });
}

}  // namespace quorvel::capabilities::provider::openai_compat
