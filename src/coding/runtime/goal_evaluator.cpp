// The goal evaluator side call: attempts, stream reading, evidence retry, deadline and cancellation.
#include "coding/runtime/goal_evaluator.hpp"

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "coding/runtime/goal_evaluator_errors.hpp"
#include "coding/runtime/goal_evaluator_framing.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::runtime::controllers {

namespace {

namespace evaluator_stream = kernel::provider::event;

constexpr std::string_view kEvaluationSpan = "llm_call{purpose=goal_evaluation}";

// What the attempts gather; it outlives the work so a deadline or a cancellation keeps it.
struct EvaluatorCallProgress {
    std::uint32_t attempts = 0;
    // Stays empty until a usage report arrives, which keeps "nothing reported" apart from a
    // reported zero.
    std::optional<kernel::TokenUsage> usage;
    bool evidence_expanded = false;
    // Set when the evaluator still answers unknown and there is no further evidence to add.
    bool evidence_exhausted = false;
};

// Compares against the room left instead of adding first, because the sum itself would wrap: with
// b = 10, an a of 4294967290 exceeds 4294967285 and gives the maximum.
std::uint32_t evaluator_add_saturating(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Adds what a usage report raised over the attempt's running counts.
void account_usage(EvaluatorCallProgress& progress, kernel::TokenUsage& running, const kernel::TokenUsage& report) {
    // `running` belongs to one attempt, `progress.usage` to the whole evaluation. If the merged
    // prompt count goes from 100 to 120, only 20 is added, so repeated reports are not counted
    // twice. The subtractions rely on the merge never lowering a count.
    const kernel::TokenUsage merged = kernel::merge_token_usage(running, report);
    kernel::TokenUsage total = progress.usage.value_or(kernel::TokenUsage{});
    total.prompt = evaluator_add_saturating(total.prompt, merged.prompt - running.prompt);
    total.completion = evaluator_add_saturating(total.completion, merged.completion - running.completion);
    total.cached = evaluator_add_saturating(total.cached, merged.cached - running.cached);
    progress.usage = total;
    running = merged;
}

bool has_supplemental_evidence(const GoalEvaluationRequest& request) {
    return request.supplemental_evidence && !request.supplemental_evidence->empty();
}

// One request read to its end: the reply text, or the verdict that ended the attempt early.
async::Task<std::variant<std::string, EvaluatorVerdict>> run_attempt(const GoalEvaluationRequest& request,
                                                                      const std::string& user_text,
                                                                      EvaluatorCallProgress& progress) {
    // Counted before the request opens, so a refused request is an attempt too.
    progress.attempts = evaluator_add_saturating(progress.attempts, 1);
    // The messages, tool list and options are locals of the coroutine, so they stay alive while
    // the request is awaited.
    const std::vector<kernel::Message> messages = evaluator_messages(user_text);
    const std::vector<kernel::ToolDef> no_tools;
    capabilities::provider::RequestOptions options;
    options.tool_choice.kind = kernel::ToolChoice::Kind::None;
    options.temperature = 0.0F;
    auto opened = co_await request.provider->request(messages, no_tools, options);
    if (auto* refused = std::get_if<capabilities::provider::ProviderError>(&opened))
        co_return verdict_from_provider_error(*refused);
    capabilities::provider::EventStreamPtr events = std::get<capabilities::provider::EventStreamPtr>(std::move(opened));
    std::string reply;
    kernel::TokenUsage running;
    for (;;) {
        std::optional<kernel::provider::StreamEvent> event = co_await events->next();
        // Text received so far is discarded here: without a terminal event there is no telling
        // whether the reply was complete.
        if (!event) co_return EvaluatorVerdict::inconclusive("evaluator stream ended without terminal event");
        if (const auto* text = std::get_if<evaluator_stream::Text>(&*event)) {
            // Checked before appending, so `reply` never grows past the budget; a reply of exactly
            // that size is accepted.
            if (reply.size() + text->text.size() > kVerdictBudgetBytes)
                co_return EvaluatorVerdict::inconclusive("evaluator response exceeded verdict budget");
            reply += text->text;
        } else if (const auto* usage = std::get_if<evaluator_stream::Usage>(&*event)) {
            // Booked as it arrives, so the tokens remain counted even if the attempt then fails or
            // is cut off.
            account_usage(progress, running, usage->usage);
        } else if (const auto* done = std::get_if<evaluator_stream::Done>(&*event)) {
            // A truncated reply is not handed to the parser, which could otherwise read a verdict
            // from a fragment.
            if (done->truncated) co_return EvaluatorVerdict::inconclusive("evaluator response was truncated");
            co_return reply;
        } else if (const auto* failed = std::get_if<evaluator_stream::Error>(&*event)) {
            co_return verdict_from_provider_error(failed->error);
        }
    }
}

// Makes at most two attempts, since a retry requires `evidence_expanded` to be false and sets it.
// Both references must outlive the coroutine; evaluate_goal() holds them in its own frame.
async::Task<Result<EvaluatorVerdict>> run_evaluation(const GoalEvaluationRequest& request, EvaluatorCallProgress& progress) {
    std::string user_text = frame_evaluator_input(request.goal, request.user_directions, request.assistant_log);
    // Set as requested even if there is no evidence to insert. The flag then also rules out a
    // retry.
    progress.evidence_expanded = request.expand_evidence_first;
    if (progress.evidence_expanded && has_supplemental_evidence(request))
        insert_supplemental_evidence(user_text, *request.supplemental_evidence);
    for (;;) {
        auto attempt = run_attempt(request, user_text, progress);
        std::variant<std::string, EvaluatorVerdict> ended = co_await std::move(attempt);
        // Refusals, stream failures and oversized or truncated replies end the evaluation here;
        // adding evidence would not answer them.
        if (auto* early = std::get_if<EvaluatorVerdict>(&ended)) co_return std::move(*early);
        const std::string& reply = std::get<std::string>(ended);
        EvaluatorVerdict verdict = parse_verdict(reply);
        if (verdict.kind == EvaluatorVerdict::Kind::Inconclusive && is_unknown_with_reason(reply)) {
            // With unused evidence, a first unknown adds it to the same input and asks again; a
            // second unknown falls through and marks the evidence exhausted. Without evidence, the
            // first unknown does so at once.
            if (!progress.evidence_expanded && has_supplemental_evidence(request)) {
                insert_supplemental_evidence(user_text, *request.supplemental_evidence);
                progress.evidence_expanded = true;
                QV_INFO(kControllersLogTarget, "retrying verdict once with bounded native-log evidence",
                        {"span", kEvaluationSpan}, {"phase", "evaluation_evidence_expanded"});
                continue;
            }
            progress.evidence_exhausted = true;
        }
        co_return verdict;
    }
}

// The deadline's length, or none when start + timeout lies past the clock's range.
std::optional<std::chrono::nanoseconds> evaluation_deadline(Clock::MonoTime start, std::chrono::nanoseconds timeout) {
    // Subtracts from the clock's maximum because computing start + timeout could itself overflow.
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::MonoTime::max() - start);
    if (timeout > room) return std::nullopt;
    return timeout;
}

}  // namespace

// Takes the request by value, so the coroutine frame owns it and the references given to
// run_evaluation() stay valid across suspensions.
async::Task<EvaluatorOutcome> evaluate_goal(GoalEvaluationRequest request) {
    Clock& clock = *request.clock;
    const Clock::MonoTime start = clock.mono_now();
    EvaluatorCallProgress progress;
    // Set here as well as in run_evaluation(), so the outcome reports it even if that work never
    // begins.
    progress.evidence_expanded = request.expand_evidence_first;
    // Remains empty only when the token was already cancelled before any work began.
    std::optional<Result<EvaluatorVerdict>> raced;
    if (!request.provider && !request.cancel.is_cancelled()) {
        raced.emplace(EvaluatorVerdict::error("could not build evaluator provider"));
    } else if (!request.cancel.is_cancelled()) {
        if (const std::optional<std::chrono::nanoseconds> deadline = evaluation_deadline(start, request.timeout)) {
            // One deadline spans both possible attempts together. The timeout sits inside the
            // cancellation, so cancelling also ends the timed wait.
            auto bounded = async::with_timeout_on(clock, *deadline, run_evaluation(request, progress));
            auto guarded = async::with_cancel(request.cancel, std::move(bounded));
            raced.emplace(co_await std::move(guarded));
        } else {
            // A timeout too long for the clock means no deadline; cancellation still applies.
            auto guarded = async::with_cancel(request.cancel, run_evaluation(request, progress));
            raced.emplace(co_await std::move(guarded));
        }
    }
    // The token is looked at first: a cancellation due together with the deadline or the reply wins.
    EvaluatorVerdict verdict;
    const bool timed_out = raced && !*raced && raced->error().kind() == ErrorKind::timed_out;
    // Any error other than a timeout is reported as a cancellation, as is work that never started.
    if (request.cancel.is_cancelled() || !raced || (!*raced && !timed_out)) {
        verdict = EvaluatorVerdict::error("evaluator cancelled by user");
        QV_INFO(kControllersLogTarget, "goal evaluation stopped by owner", {"span", kEvaluationSpan},
                {"phase", "evaluation_cancelled"});
    } else if (timed_out) {
        // A timeout is marked retryable, unlike a cancellation, which ends as an error.
        verdict = EvaluatorVerdict::retryable(std::nullopt, "evaluator attempt timed out");
        QV_WARN(kControllersLogTarget, "goal evaluation deadline reached", {"span", kEvaluationSpan},
                {"phase", "evaluation_timeout"},
                {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()});
    } else {
        // Reached only when `raced` holds a result and that result holds a verdict, so both
        // dereferences are valid.
        verdict = std::move(**raced);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - start);
    QV_INFO(kControllersLogTarget, "goal evaluation result metadata", {"span", kEvaluationSpan},
            {"phase", "evaluation_end"}, {"outcome", verdict_label(verdict.kind)}, {"elapsed_ms", elapsed.count()},
            {"usage_reported", progress.usage.has_value()});
    // Filled in the same way on each route, so a cancelled or timed-out evaluation still reports
    // its attempts and the tokens counted so far.
    EvaluatorOutcome outcome;
    outcome.verdict = std::move(verdict);
    outcome.usage = progress.usage;
    outcome.ticket = request.ticket;
    outcome.attempts = progress.attempts;
    outcome.evidence_expanded = progress.evidence_expanded;
    outcome.evidence_exhausted = progress.evidence_exhausted;
    co_return outcome;
}

}  // namespace quorvel::coding::runtime::controllers

#pragma GCC diagnostic pop
