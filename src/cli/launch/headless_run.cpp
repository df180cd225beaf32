// The headless run's loop over a runtime's live events: readiness, delivery, one turn, release.
#include "cli/launch/headless_run.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "capabilities/tools/approval.hpp"
#include "capabilities/tools/user_input_answers.hpp"
#include "cli/launch/headless_lines.hpp"
#include "cli/launch/headless_sink.hpp"
#include "cli/launch/jsonl_event.hpp"
#include "cli/launch/preview_line.hpp"
#include "coding/runtime/person_requests.hpp"
#include "harness/diagnostics.hpp"
#include "i18n/lookup.hpp"
#include "i18n/text_helpers.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::cli {

namespace headless_run_detail {

namespace rt = coding::runtime;
namespace fe = harness::frontend;
using Steady = std::chrono::steady_clock;

// Drives one prompt through a started runtime and turns what comes back into output and an exit
// code. The entry function builds a Run and awaits go, which waits for readiness, delivers the
// prompt, then reads live events one at a time until the turn ends or the channel closes. Each
// handler writes through the sink and updates counters, the exit code and the last error, all kept
// as plain members because one coroutine handles the events in sequence. The terminal event turns
// those members into the closing lines, and the runtime is shut down before the outcome is
// returned.
constexpr std::chrono::seconds kReadyWait{30};
// Counted in characters, not bytes, and applied only to the copy kept for the outcome; the printed
// error is not cut.
constexpr std::size_t kLastErrorChars = 8192;
constexpr std::string_view kStoppedEarly = "runtime stopped before a turn terminal";
constexpr std::string_view kRunFailed = "Run failed; see the execution session for details";

// Cuts at a character boundary, so the result never ends inside a UTF-8 sequence. Each pass takes
// one byte plus the continuation bytes after it: for "é!" (C3 A9 21) and a limit of 1, length
// grows to 2 and the first two bytes are returned. Text shorter than the limit comes back whole.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < limit; ++chars) {
        // Starting at 1 guarantees progress even when the text opens with a stray continuation
        // byte.
        std::size_t length = 1;
        while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) ++length;
        i += length;
    }
    return std::string(text.substr(0, i));
}

std::string localized(i18n::TextMsgId id, std::initializer_list<i18n::MsgArg> args = {}) {
    return i18n::tr_text(i18n::TextMsg(id, args)).into_string();
}

// Sends a command built around a fresh reply and awaits the answer; a closed channel or a reply
// dropped unanswered is Unavailable.
template <typename T, typename Make>
async::Task<rt::RuntimeAnswer<T>> ask(const rt::RuntimeHandle& handle, Make make) {
    // The reply half travels inside the command and the answer half stays here, so every call has
    // its own private channel and answers cannot be mixed up.
    auto [reply, answer] = async::make_oneshot<rt::RuntimeAnswer<T>>();
    rt::RuntimeCommand command{make(std::move(reply))};
    async::Sender<rt::RuntimeCommand> commands = handle.commands;
    auto sent = co_await commands.send(std::move(command));
    if (!sent) co_return rt::RuntimeError::unavailable();
    // An empty result means the reply was destroyed without a value. It gets the same error as a
    // failed send, so callers have one failure path to handle.
    auto got = co_await answer.recv();
    if (!got) co_return rt::RuntimeError::unavailable();
    co_return std::move(*got);
}

jsonl::RetryFields retry_fields(std::string_view kind, std::optional<std::uint32_t> attempt = std::nullopt,
                                std::optional<std::uint32_t> max_attempts = std::nullopt,
                                std::optional<bool> recovered = std::nullopt,
                                std::optional<std::uint64_t> backoff_secs = std::nullopt,
                                std::optional<std::string_view> reason = std::nullopt) {
    return jsonl::RetryFields{kind, attempt, max_attempts, recovered, backoff_secs, reason};
}

class Run {
public:
    // The sink is held by reference and must outlive the run; the runtime is moved in and owned
    // from here on.
    Run(rt::StartedRuntime runtime, HeadlessOptions options, HeadlessSink& sink)
        : runtime_(std::move(runtime)), options_(options), sink_(sink) {}

    async::Task<Result<HeadlessOutcome>> go(std::string prompt, std::string provider, std::string model,
                                            HeadlessNotification notification);

private:
    // Read afresh from the status on each call, so every command carries the generation current
    // when it is built.
    std::uint64_t generation() const { return runtime_.handle.status().generation; }
    // Milliseconds since delivery began, on the steady clock, so a change of the wall clock cannot
    // make a duration jump or go negative.
    std::uint64_t elapsed_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - delivery_started_).count());
    }
    Result<void> json(const jsonl::Object& event) { return sink_.out(jsonl::line(event)); }
    void err_line(std::string_view text) { sink_.err(std::string(text) + "\n"); }
    // Closes a reasoning line left open on standard error. Handlers call it before printing
    // something else, otherwise their text would be glued to the reasoning; calling it with
    // nothing open does nothing.
    void end_thinking() {
        if (!thinking_.open) return;
        sink_.err("\n");
        thinking_.open = false;
    }
    // Only the first call records a time. Reasoning, reply text and tool starts all count:
    // reasoning at 400 ms followed by text at 900 ms leaves 400.
    void first_token() {
        if (!first_token_ms_) first_token_ms_ = elapsed_ms();
    }

    async::Task<Result<void>> refused(const rt::RuntimeError& error, std::string_view code);
    async::Task<void> shut_down();
    Result<void> on_engine_event(const fe::FrontEndEvent& event);
    async::Task<Result<void>> on_request(const rt::live::UserInputRequest& request);
    Result<void> on_terminal(const rt::live::TurnEnded& ended, const HeadlessNotification& notification);
    Result<void> on_compaction(const rt::live::ContextUsage& usage);

    rt::StartedRuntime runtime_;
    HeadlessOptions options_;
    HeadlessSink& sink_;

    // Starts at success and is raised by engine errors, then recomputed at the turn's end from
    // this value, the stop reason and any denial.
    int exit_code_ = 0;
    std::uint64_t tool_calls_ = 0, rounds_ = 0, total_tokens_ = 0;
    std::uint64_t prompt_tokens_ = 0, completion_tokens_ = 0, cached_tokens_ = 0;
    // Set again just before delivery, so time spent waiting for readiness is not part of the
    // turn's duration.
    Steady::time_point delivery_started_ = Steady::now();
    std::optional<std::uint64_t> first_token_ms_;
    // Holds the latest engine error; a later one replaces an earlier one.
    std::optional<std::string> last_error_;
    // Tracks whether the reply printed so far ends its line. It begins false, so a reply with no
    // text still gets a line feed at the end.
    bool ends_with_newline_ = false;
    ThinkingLine thinking_;
    // Tells a turn that ended from an event channel that merely closed.
    bool terminal_seen_ = false;
    // Stays set once any request has been denied, even if later ones are approved.
    bool denied_ = false;
    // Stays empty when no text arrived or collecting is off, so no reply differs from an empty
    // one.
    std::optional<std::string> final_text_;
};

// Readiness or delivery refused: in JSON Lines the error and the failed run are written, then
// the runtime is let go in both formats.
async::Task<Result<void>> Run::refused(const rt::RuntimeError& error, std::string_view code) {
    const std::string message = error.display();
    // In text format nothing is written here; the message reaches the caller only through the
    // returned error.
    if (options_.jsonl) {
        auto written = json(jsonl::error(message, std::nullopt, code, std::nullopt));
        if (written) written = json(jsonl::run_failed(1, message));
        if (!written) co_return std::move(written).error();
    }
    co_await shut_down();
    co_return Error(ErrorKind::other, message);
}

// Release while the runtime still runs, wait until it has left running, then join its task.
async::Task<void> Run::shut_down() {
    rt::RuntimeHandle& handle = runtime_.handle;
    // A reader of its own, so waiting for changes below does not disturb the handle.
    rt::LifecycleReader lifecycle = handle.lifecycle;
    // A runtime that has already left the running state needs no release and goes straight to the
    // join.
    if (lifecycle.get().state == rt::kLifecycleRunning) {
        (void)handle.commands.try_send(rt::RuntimeCommand{rt::command::Release{generation()}});
        // The state is checked again after every change, since a change need not be the one
        // awaited. A closed channel ends the wait, because no further state can arrive.
        while (lifecycle.get().state == rt::kLifecycleRunning) {
            auto changed = co_await lifecycle.changed();
            if (!changed) break;
        }
    }
    // Waits for the runtime's task to finish, so it is no longer working when the caller gets its
    // result. How it finished does not alter the outcome.
    auto joined = co_await runtime_.task.recv();
    (void)joined;
}

// Tests the event against one alternative after another and returns at the first match; kinds not
// listed fall through and are ignored. In JSON Lines most matches become one object on standard
// output, while in text format only the reply goes there. A returned error means standard output
// could not be written and ends the run.
Result<void> Run::on_engine_event(const fe::FrontEndEvent& event) {
    const bool progress = options_.progress;
    const bool jsonl = options_.jsonl;
    if (const auto* delta = std::get_if<fe::TextDelta>(&event)) {
        end_thinking();
        first_token();
        // Runs before the format is chosen, so the reply is gathered for JSON Lines as well as for
        // text.
        if (options_.collect_text) final_text_ = final_text_.value_or(std::string()) + delta->text;
        if (jsonl) return json(jsonl::message_delta(delta->text));
        QV_TRY(sink_.out(delta->text));
        // An empty piece leaves the flag alone, as it does not change how the output ends.
        if (!delta->text.empty()) ends_with_newline_ = delta->text.back() == '\n';
        return {};
    }
    if (const auto* injected = std::get_if<fe::InjectionShown>(&event)) {
        // Injected context has no JSON event; it is shown only as a progress line, cut to a
        // 200-character preview.
        if (!jsonl && progress) {
            end_thinking();
            err_line("[context " + injection_kind_text(injected->kind, injected->from) + "] " +
                     preview_line(injected->text, 200));
        }
        return {};
    }
    if (const auto* started = std::get_if<fe::ToolStarted>(&event)) {
        end_thinking();
        first_token();
        // Counted when the call starts, so a tool that never finishes is still in the total.
        tool_calls_ = saturating_add(tool_calls_, 1);
        if (jsonl) return json(jsonl::tool_started(started->call_id, started->tool, started->arguments));
        if (progress) err_line("[tool→ " + started->tool + "] " + preview_line(started->arguments, 120));
        return {};
    }
    if (const auto* finished = std::get_if<fe::ToolCallFinished>(&event)) {
        end_thinking();
        if (jsonl) return json(jsonl::tool_completed(finished->call_id, finished->output, finished->is_error));
        if (progress) err_line(tool_result_line(finished->is_error, finished->output));
        return {};
    }
    if (const auto* usage = std::get_if<fe::Usage>(&event)) {
        // Each usage report counts as one round. Reports of 1000+200 and 1500+100 tokens give 2
        // rounds and a total of 2800.
        rounds_ = saturating_add(rounds_, 1);
        // Cached tokens are left out of the total and summed separately below. Sums stop at the
        // largest value instead of wrapping to a small one.
        total_tokens_ = saturating_add(total_tokens_, saturating_add(usage->prompt_tokens, usage->completion_tokens));
        prompt_tokens_ = saturating_add(prompt_tokens_, usage->prompt_tokens);
        completion_tokens_ = saturating_add(completion_tokens_, usage->completion_tokens);
        cached_tokens_ = saturating_add(cached_tokens_, usage->cached_tokens);
        if (jsonl) {
            jsonl::UsageFields fields;
            // The event carries this round's own figures; the running sums appear only when the
            // turn completes.
            fields.round = usage->round;
            fields.turn_id = usage->turn_id;
            fields.prompt_tokens = usage->prompt_tokens;
            fields.completion_tokens = usage->completion_tokens;
            fields.cached_tokens = usage->cached_tokens;
            return json(jsonl::usage(fields));
        }
        if (progress) {
            err_line("[tokens] prompt=" + std::to_string(usage->prompt_tokens) +
                     " completion=" + std::to_string(usage->completion_tokens) +
                     " cached=" + std::to_string(usage->cached_tokens));
        }
        return {};
    }
    if (const auto* error = std::get_if<fe::Error>(&event)) {
        end_thinking();
        // The loop keeps reading after an error, so the turn can still reach its terminal event,
        // where this 1 is an input to the final code.
        exit_code_ = 1;
        last_error_ = first_chars(error->message, kLastErrorChars);
        if (jsonl) return json(jsonl::error(error->message, std::nullopt, std::nullopt, std::nullopt));
        err_line("[error] " + error->message);
        return {};
    }
    if (const auto* reasoning = std::get_if<fe::ReasoningDelta>(&event)) {
        first_token();
        if (jsonl) return json(jsonl::reasoning_delta(reasoning->text));
        // The reasoning line is not closed first, unlike in the other branches, so that
        // consecutive pieces join into running text.
        if (progress && !reasoning->text.empty()) sink_.err(thinking_.print(reasoning->text));
        return {};
    }
    if (const auto* notice = std::get_if<fe::NoticeText>(&event)) {
        if (jsonl) return json(jsonl::warning(notice->text));
        err_line("[warning] " + notice->text);
        return {};
    }
    if (std::holds_alternative<fe::StreamResumeNotice>(event)) {
        // Reported only in JSON Lines, with the attempt counts left null; text format passes over
        // it silently.
        if (jsonl) return json(jsonl::retry(retry_fields("stream_recovery", std::nullopt, std::nullopt, true)));
        return {};
    }
    if (const auto* retry = std::get_if<fe::RetryNotice>(&event)) {
        if (jsonl) {
            return json(jsonl::retry(retry_fields("provider_open", retry->attempt, retry->max_attempts, std::nullopt,
                                                   retry->delay_secs, std::string_view(retry->text))));
        }
        // Printed even without the progress option, since a retry delay would otherwise look like
        // a hang.
        err_line(localized(i18n::TextMsgId::APIErrorRetryingIn,
                           {retry->text, retry->delay_secs, retry->attempt, retry->max_attempts}));
        return {};
    }
    if (std::holds_alternative<fe::TruncationNotice>(event)) {
        if (jsonl) return json(jsonl::retry(retry_fields("output_truncation")));
        return {};
    }
    if (const auto* limited = std::get_if<fe::RateLimitNotice>(&event)) {
        // The view borrows strings from the event, so it must be used before this call returns.
        RateLimitView view;
        if (limited->pause) {
            view.reset_at = limited->pause->reset_at_display;
            view.reset_label = limited->pause->reset_label;
            view.seconds_until_reset = limited->pause->secs_until_reset;
            if (limited->pause->server_message) view.server_message = *limited->pause->server_message;
        } else if (!limited->text.empty()) {
            view.server_message = limited->text;
        }
        if (jsonl) {
            return json(jsonl::rate_limit(
                {view.reset_at, view.reset_label, view.seconds_until_reset, view.auto_resuming, view.server_message}));
        }
        err_line(rate_limit_line(view));
        return {};
    }
    return {};
}

// Answers on the person's behalf so the turn does not wait for input that cannot come. Approval
// requests are decided by the options; other kinds that get past the first check are answered with
// null.
async::Task<Result<void>> Run::on_request(const rt::live::UserInputRequest& request) {
    // Stands in for absent arguments and must live as long as the reference below, which may be
    // bound to it.
    const nlohmann::ordered_json empty;
    const nlohmann::ordered_json& payload = request.arguments ? request.arguments->get() : empty;
    // Goal questions leave before any answer is built or sent.
    if (capabilities::tools::request_user_input::is_goal_question_call(request.kind, nlohmann::json(payload)))
        co_return Result<void>();
    // Remains null when an approval request does not name its tool as a string, so such a request
    // is answered without an approval and without setting the denial flag.
    nlohmann::json answer = nullptr;
    if (request.kind == rt::kApprovalKind) {
        const auto tool = payload.is_object() ? payload.find("tool") : payload.end();
        if (payload.is_object() && tool != payload.end() && tool->is_string()) {
            const std::string name = tool->get<std::string>();
            capabilities::tools::ApprovalResponse response;
            if (approval_allowed(options_, name)) {
                // Decisions are printed on standard error in both formats, whether or not progress
                // is on, so each automatic choice leaves a trace.
                err_line("[headless] auto-approved " + name);
                response = capabilities::tools::ApprovalResponse::allow();
            } else {
                err_line("[denied] " + name + " requires interactive approval");
                // Remembered for the end of the turn, where a denial can change the exit code.
                denied_ = true;
                response = capabilities::tools::ApprovalResponse::deny();
            }
            answer = nlohmann::json(capabilities::tools::to_json(response));
        }
    }
    const std::uint64_t id = request.request;
    const std::uint64_t gen = generation();
    // Moves the answer out, so it may be called only once; ask does exactly that.
    auto make = [&](rt::Reply<void> reply) {
        return rt::command::AnswerQuestion{gen, id, {}, std::move(reply), config::JsonValue(std::move(answer))};
    };
    // A failed answer is not an error here: if the runtime has gone, the event loop finds its
    // channel closed and ends the run.
    auto replied = co_await ask<void>(runtime_.handle, make);
    (void)replied;
    co_return Result<void>();
}

// Prints a notice only for a compaction that finished successfully; other usage updates pass
// without output. The line goes to standard error in both formats.
Result<void> Run::on_compaction(const rt::live::ContextUsage& usage) {
    if (usage.sub_kind != 0 || !usage.source) return {};
    const auto* finished = std::get_if<fe::CompactionFinished>(usage.source.get());
    if (!finished || !finished->ok) return {};
    err_line("[compact] " +
             i18n::format_compaction_notice(finished->removed, finished->tokens_before, finished->tokens_after));
    return {};
}

// Settles the run in a fixed order: close the reasoning line, finish the reply's line, print the
// summary, compute the exit code, then write the JSON event that carries that code.
Result<void> Run::on_terminal(const rt::live::TurnEnded& ended, const HeadlessNotification& notification) {
    (void)notification;  // turn-end notifications are not delivered anywhere yet
    end_thinking();
    terminal_seen_ = true;
    TurnTerminal terminal;
    // The code is converted without a check, so the runtime's numbering must match the StopReason
    // enumeration.
    terminal.reason = static_cast<kernel::StopReason>(ended.code);
    terminal.snapshot_error = ended.failure;
    if (!options_.jsonl && !ends_with_newline_) QV_TRY(sink_.out("\n"));
    // Measured once, so the summary line and the JSON event agree: 1500 ms is shown as 1.5 seconds
    // in one and 1500 in the other.
    const std::uint64_t duration_ms = elapsed_ms();
    if (options_.progress) {
        err_line(done_line(static_cast<double>(duration_ms) / 1000.0, total_tokens_, rounds_, tool_calls_, terminal));
    }
    // Must come before the fields are filled, as the event reports the final code and not the one
    // from before the turn ended.
    exit_code_ = turn_exit_code(exit_code_, terminal, denied_);
    if (!options_.jsonl) return {};
    jsonl::TurnCompletedFields fields;
    fields.stop_reason = kernel::stop_reason_name(terminal.reason);
    fields.exit_code = exit_code_;
    fields.duration_ms = duration_ms;
    fields.rounds = rounds_;
    fields.tool_calls = tool_calls_;
    fields.total_tokens = total_tokens_;
    fields.prompt_tokens = prompt_tokens_;
    fields.completion_tokens = completion_tokens_;
    fields.cached_tokens = cached_tokens_;
    fields.ttft_ms = first_token_ms_;
    if (terminal.snapshot_error) fields.snapshot_error = *terminal.snapshot_error;
    return json(jsonl::turn_completed(fields));
}

async::Task<Result<HeadlessOutcome>> Run::go(std::string prompt, std::string provider, std::string model,
                                             HeadlessNotification notification) {
    // Comes first, so the process is already marked while it waits for the runtime.
    mark_process_headless();
    if (options_.skip_permissions) err_line(localized(i18n::TextMsgId::HeadlessDangerouslySkipPermissions));
    if (options_.administrator_warning) err_line(localized(i18n::TextMsgId::WarningRunningWithAdministrator));
    // Written before the readiness wait, so a JSON reader gets this event first even when the run
    // is then refused.
    if (options_.jsonl) QV_CO_TRY(json(jsonl::run_started(provider, model)));

    const std::uint64_t ready_generation = generation();
    auto make_wait = [&](rt::Reply<void> reply) {
        return rt::command::AwaitMcpStartup{ready_generation, kReadyWait, std::move(reply)};
    };
    auto ready = co_await ask<void>(runtime_.handle, make_wait);
    // The prompt has not been sent at this point, so the caller gets an error and not an outcome
    // with an exit code.
    if (!ready) {
        auto failed = co_await refused(ready.error(), "mcp_not_ready");
        co_return std::move(failed).error();
    }

    // The clock for the duration and the first token restarts here, after readiness; a 10-second
    // startup adds nothing to either.
    delivery_started_ = Steady::now();
    {
        auto timing = harness::diagnostics::emit_prep_timing("runtime_deliver");
        // Read again because the readiness wait may have outlasted the generation used for it.
        const std::uint64_t deliver_generation = generation();
        // Gives the prompt away, so this can build only one command; a second delivery would send
        // a moved-from string.
        auto make_deliver = [&](rt::Reply<rt::DeliverReceipt> reply) {
            return rt::command::Deliver{deliver_generation, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::move(prompt), {}, std::move(reply)};
        };
        auto delivered = co_await ask<rt::DeliverReceipt>(runtime_.handle, make_deliver);
        // Marked before the result is examined, so refused deliveries are recorded as returned
        // too.
        timing.set_returned();
        if (!delivered) {
            auto failed = co_await refused(delivered.error(), "submit_failed");
            co_return std::move(failed).error();
        }
    }

    auto& events = runtime_.front_end.live_events;
    for (;;) {
        std::optional<rt::LiveEvent> next = co_await events.recv();
        // A closed channel ends the loop without a terminal, which is handled after it.
        if (!next) break;
        rt::LiveEvent& event = *next;
        // The borrowed pointers in this chain refer to the event held in this pass and must not be
        // kept beyond it.
        if (const rt::KernelEvent* engine = rt::transcript_kernel_event(event)) {
            QV_CO_TRY(on_engine_event(*engine));
        } else if (const auto* usage = std::get_if<rt::live::ContextUsage>(&event)) {
            QV_CO_TRY(on_compaction(*usage));
        } else if (const auto* notice = std::get_if<rt::live::Notice>(&event)) {
            if (options_.jsonl) QV_CO_TRY(json(jsonl::warning(notice->text)));
            else err_line("[warning] " + notice->text);
        } else if (const auto* request = std::get_if<rt::live::UserInputRequest>(&event)) {
            auto answered = co_await on_request(*request);
            QV_CO_TRY(std::move(answered));
        } else if (const auto* ended = std::get_if<rt::live::TurnEnded>(&event)) {
            QV_CO_TRY(on_terminal(*ended, notification));
            // One turn is the whole run, so events still queued after its end are not read.
            break;
        }
    }

    if (!terminal_seen_) {
        // Raises a clean 0 to 1 but keeps a code that is already higher.
        exit_code_ = std::max(exit_code_, 1);
        if (options_.jsonl) QV_CO_TRY(json(jsonl::run_failed(exit_code_, kStoppedEarly)));
    }
    co_await shut_down();
    // Failures that left no message, such as a denied permission, get a general one. Success (0)
    // and cancellation (130) need no explanation.
    if (exit_code_ != 0 && exit_code_ != 130 && !last_error_) last_error_ = std::string(kRunFailed);
    co_return HeadlessOutcome{std::move(final_text_), exit_code_, std::move(last_error_)};
}

}  // namespace headless_run_detail

async::Task<Result<HeadlessOutcome>> run_headless_loop(coding::runtime::StartedRuntime runtime, std::string prompt,
                                                       HeadlessOptions options, std::string provider,
                                                       std::string model, HeadlessNotification notification,
                                                       HeadlessSink* sink) {
    // Lives in this coroutine's frame, so the runtime and all counters stay valid across every
    // suspension of go.
    headless_run_detail::Run run(std::move(runtime), options, sink ? *sink : standard_sink());
    co_return co_await run.go(std::move(prompt), std::move(provider), std::move(model), std::move(notification));
}

}  // namespace quorvel::cli

#pragma GCC diagnostic pop
