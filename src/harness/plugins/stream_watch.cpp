// One attempt at a model request: the provider's stream opened and watched to its end.
#include "harness/plugins/stream_watch.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/watchdog.hpp"
#include "kernel/error_classify.hpp"
#include "kernel/reasoning_loop.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::agent_request {

namespace ev = kernel::session::ev;
namespace pev = kernel::provider::event;
namespace watchdog = capabilities::provider::watchdog;

namespace {

using WatchClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kWatchTarget = "quorvel_harness::agent_loop";
// Counts waiting text and reasoning together. The comparison is strict, so 16383 waiting bytes
// stay and 16384 are written.
constexpr std::size_t kCheckpointBytes = 16383;
// Limits how long a small amount of waiting output stays out of a checkpoint when the size limit
// is not reached.
constexpr auto kCheckpointEvery = std::chrono::seconds(1);

// Empty text counts as blank. The characters are taken as unsigned because `isspace` is undefined
// for negative values, which bytes outside ASCII can be.
bool reply_is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" takes two
// bytes and counts as one.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An empty provider code stays unset, so later code can tell "no code" from a real one. Overflow
// is judged from the whole provider error, not from the status alone.
LlmRequestError from_provider(const kernel::provider::ProviderError& e) {
    LlmRequestError err;
    err.message = e.message;
    if (!e.code.empty()) err.code = e.code;
    if (e.retry_after_ms) err.retry_after = std::chrono::milliseconds(*e.retry_after_ms);
    err.status = e.http_status;
    err.retryable = e.retryable;
    err.context_overflow = kernel::is_context_overflow(e);
    return err;
}

}  // namespace

// Sets the message and code and leaves the rest at their defaults; callers add flags such as
// `retryable` afterwards.
LlmRequestError plain_error(std::string message, std::optional<std::string> code) {
    LlmRequestError err;
    err.message = std::move(message);
    err.code = std::move(code);
    return err;
}

namespace {

// What a provider that throws instead of reporting an error is taken to have reported.
kernel::provider::ProviderError provider_failure(std::string_view error) {
    // Only the message is filled in, so no code, status or retry delay is made up for a thrown
    // exception.
    kernel::provider::ProviderError e;
    e.message = "provider failed: " + std::string(error);
    return e;
}

// The stream's next event; a stream that throws has failed, so the reply so far must not pass for
// a finished one.
plexus::Async<std::optional<kernel::provider::StreamEvent>> next_event(capabilities::provider::EventStream& stream) {
    // Turns an exception into an ordinary error event, so that `handle` deals with it like a
    // reported error and attaches the reply so far.
    std::string failure;
    try {
        std::optional<kernel::provider::StreamEvent> next = co_await stream.next();
        co_return next;
    } catch (const async::Cancelled&) {
        // Cancellation must go on upwards: `loop` cancels this wait when a timer runs out, and
        // that must not look like a provider failure.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    co_return kernel::provider::StreamEvent(pev::Error{provider_failure(failure)});
}

// Collects one attempt's reply while logging its chunks and checkpoints. `begin` comes first, then
// `watch` once, since a finished reply is moved out of the object. It keeps references to the
// request, driver, context, span and detector, so all of them must outlive it.
class StreamWatch {
public:
    StreamWatch(const LlmRequest& request, const AgentLoopDriver& driver, const plexus::Context& ctx, const std::string& span,
                kernel::ReasoningLoopDetector& detector)
        : request_(request),
          driver_(driver),
          ctx_(ctx),
          span_(span),
          detector_(detector),
          dog_(limit(driver.first_content), limit(driver.stream_idle)) {}

    // Commits an empty checkpoint with its last flag true, where `checkpoint` commits additions
    // with false. The detector belongs to the caller and may have seen an earlier attempt, so it
    // is reset before any event is fed to it.
    void begin() {
        commit(ev::ReplyCheckpoint{request_.turn, request_.step, "", "", true});
        next_checkpoint_ = WatchClock::now() + kCheckpointEvery;
        kernel::reasoning_detector_reset(detector_, request_.request.options.reasoning_loop_guard);
    }

    plexus::Async<AttemptOutcome> watch(capabilities::provider::EventStream& stream) { return loop(stream); }

private:
    // A missing budget means no limit. The conversion drops fractions of a millisecond, so 1.5 ms
    // becomes 1 ms.
    static watchdog::Limit limit(const std::optional<std::chrono::nanoseconds>& budget) {
        if (!budget) return std::nullopt;
        return std::chrono::duration_cast<milliseconds>(*budget);
    }

    void commit(SessionEvent e) { session::commit(ctx_.core(), ctx_.realm(), *request_.session, std::move(e)); }

    bool waiting() const { return !pending_text_.empty() || !pending_reasoning_.empty(); }

    // Writes only what arrived since the last checkpoint and empties both buffers in the same
    // step, so no text is written twice. The next timed checkpoint is counted from now.
    void checkpoint() {
        commit(ev::ReplyCheckpoint{request_.turn, request_.step, std::exchange(pending_text_, {}),
                                   std::exchange(pending_reasoning_, {}), false});
        next_checkpoint_ = WatchClock::now() + kCheckpointEvery;
    }

    // The reply so far goes with an error only when it holds something.
    void attach_partial(LlmRequestError& err) const {
        if (reply_.text.empty() && reply_.reasoning.empty() && reply_.reasoning_blocks.empty() &&
            reply_.tool_calls.empty())
            return;
        // The partial reply carries no tool calls, so the flag below is what tells later handlers
        // that the stream had begun one.
        err.partial = PartialReply{reply_.text, reply_.reasoning, reply_.reasoning_blocks};
        if (!reply_.tool_calls.empty()) err.saw_tool_stream = true;
    }

    AttemptOutcome fail(LlmRequestError err) {
        AttemptOutcome out;
        out.result = std::move(err);
        return out;
    }

    // Builds the idle timeout error from the watchdog's current phase and limit. For a limit of 30
    // seconds the message ends "no content for 30000ms".
    AttemptOutcome deadline_passed() {
        const std::string phase(dog_.phase());
        const std::uint64_t budget_ms = dog_.current_limit() ? static_cast<std::uint64_t>(dog_.current_limit()->count()) : 0;
        const auto silent_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(dog_.silence()).count());
        QV_WARN(kWatchTarget, "harness content deadline exceeded", {"span", span_}, {"phase", phase},
                {"budget_ms", budget_ms}, {"silent_ms", silent_ms}, {"turn", request_.turn}, {"round", request_.step},
                {"saw_tool_stream", reply_.saw_tool_stream}, {"text_chars", char_count(reply_.text)},
                {"reasoning_chars", char_count(reply_.reasoning)});
        LlmRequestError err = plain_error(
            "stream idle timeout (" + phase + "): no content for " + std::to_string(budget_ms) + "ms",
            "stream_idle_timeout");
        // Once any part of a tool call has been seen, the error is not marked for retry, and the
        // flag goes along so that stream recovery does not continue from it either.
        err.retryable = !reply_.saw_tool_stream;
        err.saw_tool_stream = reply_.saw_tool_stream;
        attach_partial(err);
        return fail(std::move(err));
    }

    // Gives up the attempt because its reasoning repeats itself. The outcome is either an error or
    // a request to regenerate, and in neither case does it carry the reply so far.
    AttemptOutcome reasoning_loop() {
        commit(ev::ReasoningDiscarded{request_.turn, request_.step});
        commit(ev::ReplyCheckpoint{request_.turn, request_.step, "", "", true});
        // The waiting output belongs to the discarded attempt, so it is dropped instead of
        // reaching a later checkpoint.
        pending_text_.clear();
        pending_reasoning_.clear();
        // The abandoned reply is not returned, so the tokens it reported are logged here or they
        // would go uncounted.
        if (reply_.usage.reported) commit(ev::Usage{request_.turn, request_.step, reply_.usage.tokens});
        if (request_.recovery_budget) {
            const kernel::RecoveryBudgetSnapshot s = request_.recovery_budget->snapshot();
            // A used-up recovery budget ends the request before the flag below is touched, since
            // no further attempt could be paid for.
            if (s.attempts >= s.max_attempts)
                return fail(plain_error(std::string(kLoopBudgetText), "request_recovery_exhausted"));
        }
        // The flag sits behind the request and so outlasts this object. `exchange` returns the old
        // value: the first loop sees false and asks for another attempt, and a second one sees
        // true and fails.
        const bool again = request_.regenerated->exchange(true);
        const std::string_view text = again ? kLoopStoppedText : kLoopRetryText;
        commit(ev::Notice{request_.turn, kernel::session::NoticeKind::ProviderRetry, std::string(text), std::nullopt});
        if (again) return fail(plain_error(std::string(text), "reasoning_loop_detected"));
        AttemptOutcome out;
        out.regenerate = true;
        return out;
    }

    // Every piece is logged and sent to listeners at once, then added both to the full reply and
    // to the output waiting for a checkpoint.
    void delta(const std::string& text, bool reasoning) {
        commit(ev::AssistantChunk{request_.turn, request_.step, text, reasoning});
        plexus::event::emit(driver_.context, StreamChunk{text, reasoning});
        (reasoning ? reply_.reasoning : reply_.text) += text;
        (reasoning ? pending_reasoning_ : pending_text_) += text;
        // With 16000 bytes of text waiting, 383 of reasoning make 16383 and nothing happens; one
        // byte more triggers the checkpoint.
        if (pending_text_.size() + pending_reasoning_.size() > kCheckpointBytes) checkpoint();
    }

    // The attempt's outcome when the event ends it.
    std::optional<AttemptOutcome> handle(const kernel::provider::StreamEvent& event) {
        // The watchdog hears of the event before anything else, so later deadlines take it into
        // account.
        dog_.note_event(event);
        // Checked before the event is used, so the piece that completes a loop is neither logged
        // nor shown.
        if (kernel::reasoning_detector_feed(detector_, event)) return reasoning_loop();
        if (auto* t = std::get_if<pev::Text>(&event)) {
            delta(t->text, false);
        } else if (auto* r = std::get_if<pev::Reasoning>(&event)) {
            delta(r->text, true);
        } else if (auto* b = std::get_if<pev::ReasoningBlock>(&event)) {
            // A block takes the reasoning received since the previous block ended. After "abc", a
            // block, "de" and another block, the two hold "abc" and "de". A block with no new
            // reasoning gets empty text.
            reply_.reasoning_blocks.push_back(
                kernel::ReasoningBlock{reply_.reasoning.substr(block_start_), b->opaque, b->provider});
            block_start_ = reply_.reasoning.size();
        } else if (auto* c = std::get_if<pev::ToolCall>(&event)) {
            reply_.saw_tool_stream = true;
            reply_.tool_calls.push_back(kernel::ToolCall{c->id, c->name, c->arguments});
        } else if (auto* d = std::get_if<pev::ToolCallDelta>(&event)) {
            // A fragment sets the flag but adds nothing to the reply's tool calls; it is only
            // passed on to listeners. The reply gets the call when the complete event arrives.
            reply_.saw_tool_stream = true;
            plexus::event::emit(driver_.context,
                                ToolCallStreaming{request_.session->id(), d->index, d->id, d->name, d->arguments});
        } else if (auto* u = std::get_if<pev::Usage>(&event)) {
            // The first report is taken as it is and later ones are merged into it, so the unset
            // starting value never takes part in a merge.
            reply_.usage.tokens =
                reply_.usage.reported ? kernel::merge_token_usage(reply_.usage.tokens, u->usage) : u->usage;
            reply_.usage.reported = true;
        } else if (auto* id = std::get_if<pev::ResponseId>(&event)) {
            reply_.response_id = id->id;
        } else if (auto* model = std::get_if<pev::ResponseModel>(&event)) {
            reply_.response_model = model->model;
        } else if (auto* done = std::get_if<pev::Done>(&event)) {
            // This does not end the attempt. Reading goes on until the stream has no more events,
            // so usage or ids sent after it are still picked up.
            reply_.truncated = done->truncated;
        } else if (auto* e = std::get_if<pev::Error>(&event)) {
            LlmRequestError err = from_provider(e->error);
            attach_partial(err);
            // Set again here because `attach_partial` returns early when only fragments of a tool
            // call arrived and the reply is otherwise empty. Whatever the provider said, a begun
            // tool call rules out a retry.
            if (reply_.saw_tool_stream) {
                err.saw_tool_stream = true;
                err.retryable = false;
            }
            return fail(std::move(err));
        }
        return std::nullopt;
    }

    // Decides whether a stream that ended by itself gave a usable reply. Tool calls without text
    // are enough, and a truncated reply passes even when blank. Reasoning alone does not count and
    // becomes a retryable error marked as an empty reply.
    AttemptOutcome ended() {
        if (reply_.truncated || !reply_is_blank(reply_.text) || !reply_.tool_calls.empty()) {
            AttemptOutcome out;
            out.result = std::move(reply_);
            return out;
        }
        LlmRequestError empty = plain_error("the provider returned no content and no tool calls");
        empty.retryable = true;
        empty.empty_reply = true;
        return fail(std::move(empty));
    }

    // A provider's next() gives up without taking an event when the wait for it is cancelled,
    // so the deadline and the checkpoint timer can race it directly.
    plexus::Async<AttemptOutcome> loop(capabilities::provider::EventStream& stream) {
        // Each pass first deals with whatever is due, a checkpoint or the deadline, and then waits
        // for one event, no longer than until the next of the two.
        for (;;) {
            const auto now = WatchClock::now();
            // Comes before the deadline check, so output whose checkpoint is due is written before
            // a timeout can end the attempt.
            if (waiting() && now >= next_checkpoint_) {
                checkpoint();
                continue;
            }
            std::optional<WatchClock::duration> wait;
            // The time left is measured on the watchdog's own clock, since its deadline is a point
            // on that clock. A deadline already reached ends the attempt without another read.
            if (auto deadline = dog_.deadline()) {
                auto left = *deadline - dog_.clock().mono_now();
                if (left <= WatchClock::duration::zero()) co_return deadline_passed();
                wait = std::chrono::duration_cast<WatchClock::duration>(left);
            }
            if (waiting()) {
                auto until_checkpoint = std::max(next_checkpoint_ - now, WatchClock::duration::zero());
                // The nearer of the two wins: with 30 seconds to the deadline and 400 ms to the
                // checkpoint, the wait is 400 ms.
                wait = wait ? std::min(*wait, until_checkpoint) : until_checkpoint;
            }
            std::optional<kernel::provider::StreamEvent> event;
            if (wait) {
                Result<std::optional<kernel::provider::StreamEvent>> r = co_await async::with_timeout(*wait, next_event(stream));
                if (!r) {
                    // Running out of time is the expected failure here. Any other kind is passed
                    // upwards as a cancellation.
                    if (r.error().kind() != ErrorKind::timed_out) throw async::Cancelled();
                    continue;  // the deadline or the checkpoint is looked at above
                }
                event = std::move(*r);
            } else {
                // With no deadline and nothing waiting to be written there is nothing to wake up
                // for, so the read has no time limit.
                event = co_await next_event(stream);
            }
            // No event means the stream ended normally; failures arrive as error events and are
            // settled by `handle`.
            if (!event) co_return ended();
            if (auto finished = handle(*event)) co_return std::move(*finished);
        }
    }

    const LlmRequest& request_;
    const AgentLoopDriver& driver_;
    const plexus::Context& ctx_;
    const std::string& span_;
    kernel::ReasoningLoopDetector& detector_;
    watchdog::ContentWatchdog dog_;
    LlmReply reply_;
    std::size_t block_start_ = 0;  // reasoning since the previous block end
    std::string pending_text_;
    std::string pending_reasoning_;
    WatchClock::time_point next_checkpoint_{};
};

}  // namespace

// g++ 12 reports Asio's own frame allocator as mismatched here; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
plexus::Async<AttemptOutcome> run_attempt(const LlmRequest& request, const AgentLoopDriver& driver,
                                          const plexus::Context& ctx, const std::string& span,
                                          kernel::ReasoningLoopDetector& detector,
                                          const std::vector<kernel::ToolDef>& tools,
                                          const capabilities::provider::RequestOptions& options) {
    // Built from this coroutine's reference parameters, so the caller must keep their objects
    // alive until the attempt has finished.
    StreamWatch watch(request, driver, ctx, span, detector);
    watch.begin();
    // Stays empty only if the request call throws, which is how the code below tells an exception
    // from an answer.
    std::optional<std::variant<capabilities::provider::EventStreamPtr, kernel::provider::ProviderError>> answered;
    std::string failure;
    try {
        answered = co_await request.provider->request(request.request.messages, tools, options);
    } catch (const async::Cancelled&) {
        // Cancellation is not a provider failure, so it leaves this function instead of becoming
        // an error result.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // From here a thrown exception and a reported error take the same path.
    if (!answered) answered = provider_failure(failure);
    auto& opened = *answered;
    // The request failed before a stream was opened, so the error carries no partial reply.
    if (auto* failed = std::get_if<kernel::provider::ProviderError>(&opened)) {
        AttemptOutcome out;
        out.result = from_provider(*failed);
        co_return out;
    }
    // Dropped with this frame: the transfer is aborted and its connection freed.
    capabilities::provider::EventStreamPtr stream = std::move(std::get<0>(opened));
    // The watcher only borrows the stream, so the result is awaited here while this frame still
    // owns it.
    AttemptOutcome out = co_await watch.watch(*stream);
    co_return out;
}
#pragma GCC diagnostic pop

}  // namespace quorvel::harness::agent_request
