// RuntimeControl over a runtime handle: one command and one awaited reply per operation.
#include "coding/runtime/runtime_control.hpp"

#include <utility>

#include "coding/runtime/held_turn_handle.hpp"
#include "coding/runtime/rebuild_request.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/runtime_handle.hpp"

namespace quorvel::coding::runtime {

namespace runtime_control_detail {

// Why an exchange brought no value: the runtime could not be reached (its command channel closed,
// or it dropped the reply), or it answered an error.
struct ExchangeFailure {
    // Left empty by send_and_wait and filled by request with the runtime's own error.
    // answer_failure relies on this difference to choose its text.
    std::optional<RuntimeError> error;

    // Gives an empty failure the wording of RuntimeError::unavailable(), so callers of
    // request_text see one text whether the send failed or the reply was dropped.
    std::string text() const { return error ? error->display() : RuntimeError::unavailable().display(); }
};

template <typename T>
using Exchanged = Result<T, ExchangeFailure>;

// Answer is whatever type the one-shot carries: a RuntimeAnswer for most requests, the bare vector
// for ListGoalQuestions. The parameters are taken by value so that they live in the coroutine's
// frame across both waits; references could dangle once the caller moves on.
template <typename Answer>
async::Task<Exchanged<Answer>> send_and_wait(async::Sender<RuntimeCommand> commands, RuntimeCommand command,
                                             async::OneshotReceiver<Answer> answer) {
    Result<void> sent = co_await commands.send(std::move(command));
    // The command was not queued, so there is no point in waiting for its answer.
    if (!sent) co_return ExchangeFailure{};
    // A successful send means just that the command was queued. This wait fails when the runtime
    // lets go of the reply without using it.
    Result<Answer> got = co_await answer.recv();
    if (!got) co_return ExchangeFailure{};
    co_return std::move(*got);
}

// The runtime's answer unwrapped: its value, or its error.
template <typename T>
async::Task<Exchanged<T>> request(async::Sender<RuntimeCommand> commands, RuntimeCommand command,
                                  async::OneshotReceiver<RuntimeAnswer<T>> answer) {
    // The error inside the answer is not looked at by send_and_wait; unwrapping it is left to this
    // function.
    auto pending = send_and_wait(std::move(commands), std::move(command), std::move(answer));
    // There are two layers to peel: `got` tells whether an answer arrived, `*got` whether that
    // answer is a value or an error, and `**got` is the value. Each must be tested before the next
    // is read.
    Exchanged<RuntimeAnswer<T>> got = co_await std::move(pending);
    if (!got) co_return std::move(got).error();
    if (!*got) co_return ExchangeFailure{got->error()};
    // A void answer has no value to dereference, so success is built afresh.
    if constexpr (std::is_void_v<T>) {
        co_return Exchanged<void>();
    } else {
        co_return std::move(**got);
    }
}

// The same with a failure as the text the person is shown.
template <typename T>
async::Task<Result<T>> request_text(async::Sender<RuntimeCommand> commands, RuntimeCommand command,
                                    async::OneshotReceiver<RuntimeAnswer<T>> answer) {
    auto pending = request<T>(std::move(commands), std::move(command), std::move(answer));
    Exchanged<T> got = co_await std::move(pending);
    // From here on the kind of failure is lost and just its text remains. Callers that must tell
    // an unreachable runtime from a refusal use request instead.
    if (!got) co_return Error(got.error().text());
    if constexpr (std::is_void_v<T>) {
        co_return Result<void>();
    } else {
        co_return std::move(*got);
    }
}

// Each operation follows one path: make a one-shot, put its sending half into a command, stamped
// with the handle's current generation where the command has one, then wait on the receiving half.
// No operation changes the object, so several can run at once, each on its own one-shot. The tasks
// read `handle_` through `this`, some of them after a wait, so the control must outlive every task
// it has started.
class HandleControl final : public RuntimeControl {
public:
    explicit HandleControl(RuntimeHandle handle) : handle_(std::move(handle)) {}

    async::Task<Result<void>> start_goal(std::string condition) const override {
        const std::uint64_t generation = handle_.status().generation;
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        // The empty braces are the images: a goal started here has a text condition alone.
        // own_sender() gives the goal its way to queue further commands.
        RuntimeCommand sent{
            command::StartGoal{generation, own_sender(), std::move(condition), {}, std::move(channel.first)}};
        auto pending = request_text<void>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<Result<void>> stop_goal() const override {
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        RuntimeCommand sent{command::ClearGoal{handle_.status().generation, std::move(channel.first)}};
        auto pending = request_text<void>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<Result<void>> recheck_goal() const override {
        // Read once and used for the phase test and both commands, so the snapshot and the recheck
        // carry the same generation even if the status changes during the wait.
        const RuntimeStatus status = handle_.status();
        // An early refusal that sends nothing. The phase can still change after this test, so it
        // does not promise that the runtime is idle when the recheck arrives.
        if (status.phase != RuntimePhase::Idle) co_return Error(RuntimeError::busy().display());
        auto snapshot_channel = async::make_oneshot<RuntimeAnswer<SnapshotAnswer>>();
        RuntimeCommand asked{command::RequestSnapshot{status.generation, std::move(snapshot_channel.first)}};
        auto asking =
            request_text<SnapshotAnswer>(handle_.commands, std::move(asked), std::move(snapshot_channel.second));
        Result<SnapshotAnswer> seen = co_await std::move(asking);
        if (!seen) co_return std::move(seen).error();
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        // The conversation just seen is what the runtime holds and evaluates.
        auto held = std::make_shared<HeldTurnHandle>(HeldTurnHandle{std::move(seen->conversation)});
        // Just the conversation was moved out of `seen`, so the revision is still valid. If the
        // snapshot was at revision 7, the request says 7 even when the conversation has since
        // reached 8, which lets the difference be noticed.
        RuntimeCommand sent{
            command::RecheckGoal{status.generation, seen->revision, std::move(held), std::move(channel.first)}};
        auto pending = request_text<void>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<Result<std::string>> goal_report() const override {
        auto channel = async::make_oneshot<RuntimeAnswer<std::string>>();
        // GoalReport has no generation field, so the handle's status is not read.
        RuntimeCommand sent{command::GoalReport{std::move(channel.first)}};
        auto pending = request_text<std::string>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<Result<std::vector<std::shared_ptr<const GoalQuestion>>>> pending_questions() const override {
        auto listed = listed_questions();
        Exchanged<std::vector<Shared<GoalQuestion>>> got = co_await std::move(listed);
        // This exchange never carries a RuntimeError, so the text here is the one for an
        // unavailable runtime.
        if (!got) co_return Error(got.error().text());
        co_return std::move(*got);
    }

    async::Task<Result<void>> answer_question(std::string answer, std::uint64_t question_id) const override {
        // Taken before the list is requested, so the answer is stamped with the generation the
        // person was replying under, not one that began during the wait.
        const std::uint64_t generation = handle_.status().generation;
        auto listed = listed_questions();
        Exchanged<std::vector<Shared<GoalQuestion>>> pending = co_await std::move(listed);
        if (!pending) co_return answer_failure(pending.error());
        bool found = false;
        // Null entries are skipped and an empty list finds nothing. With pending ids 3 and 5,
        // answering 5 goes on and answering 4 is refused below without a command being sent.
        for (const auto& question : *pending) found = found || (question && question->id == question_id);
        if (!found) co_return Error(std::string(kNotAPendingQuestion));
        capabilities::tools::UserInputResponse response;
        // Set explicitly, so that even an empty text goes out as an answer and not as a refusal to
        // answer.
        response.declined = false;
        response.text = std::move(answer);
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        RuntimeCommand sent{
            command::AnswerQuestion{generation, question_id, std::move(response), std::move(channel.first)}};
        // Uses request rather than request_text because answer_failure needs to see whether an
        // error came back. The question may have gone since it was listed, in which case the
        // runtime's reply decides.
        auto answering = request<void>(handle_.commands, std::move(sent), std::move(channel.second));
        Exchanged<void> answered = co_await std::move(answering);
        if (!answered) co_return answer_failure(answered.error());
        co_return Result<void>();
    }

    async::Task<Result<void>> pause_goal() const override {
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        RuntimeCommand sent{command::PauseGoal{handle_.status().generation, std::move(channel.first)}};
        auto pending = request_text<void>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<Result<void>> start_loop(std::string task, bool fixed_interval,
                                         std::uint32_t interval_secs) const override {
        const std::uint64_t generation = handle_.status().generation;
        std::optional<std::uint32_t> interval;
        // `interval_secs` counts only with `fixed_interval`: false with 60 sends no interval,
        // while true with 0 sends a set value of 0.
        if (fixed_interval) interval = interval_secs;
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        RuntimeCommand sent{
            command::StartLoop{generation, own_sender(), std::move(task), interval, std::move(channel.first)}};
        auto pending = request_text<void>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<Result<void>> stop_loop() const override {
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        RuntimeCommand sent{command::ClearLoop{handle_.status().generation, std::move(channel.first)}};
        auto pending = request_text<void>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<Result<void>> queue_context(std::string text) const override {
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        RuntimeCommand sent{command::AddNote{handle_.status().generation, std::move(text), std::move(channel.first)}};
        auto pending = request_text<void>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<std::optional<PolicyInterventionRecord>> pending_policy_intervention() const override {
        auto channel = async::make_oneshot<RuntimeAnswer<Shared<PolicyInterventionRecord>>>();
        RuntimeCommand sent{command::PendingPolicyIntervention{std::move(channel.first)}};
        auto asking =
            request<Shared<PolicyInterventionRecord>>(handle_.commands, std::move(sent), std::move(channel.second));
        Exchanged<Shared<PolicyInterventionRecord>> got = co_await std::move(asking);
        // `!got` is a failed exchange and `!*got` a null record. Both become none, so the caller
        // cannot tell them apart.
        if (!got || !*got) co_return std::nullopt;
        // Copies the record out of the shared const object, giving the caller a value of its own.
        co_return **got;
    }

    async::Task<Result<void>> resolve_policy_intervention(std::uint64_t intervention_id,
                                                          std::uint8_t action) const override {
        auto channel = async::make_oneshot<RuntimeAnswer<void>>();
        RuntimeCommand sent{command::ResolvePolicyIntervention{handle_.status().generation, intervention_id, action,
                                                               std::move(channel.first)}};
        auto pending = request_text<void>(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    async::Task<Result<void>> switch_working_dir(std::filesystem::path path) const override {
        const std::uint64_t generation = handle_.status().generation;
        auto rebuild =
            std::make_shared<const RebuildRequest>(RebuildRequest{rebuild::ChangeDirectory{std::move(path)}});
        auto channel = async::make_oneshot<RuntimeAnswer<RuntimeBinding>>();
        RuntimeCommand sent{command::Rebuild{generation, std::move(rebuild), std::move(channel.first)}};
        auto switching = request_text<RuntimeBinding>(handle_.commands, std::move(sent), std::move(channel.second));
        Result<RuntimeBinding> bound = co_await std::move(switching);
        // The error is already the text to show. On success the new binding is dropped, since
        // callers learn just whether the switch worked.
        if (!bound) co_return std::move(bound).error();
        co_return Result<void>();
    }

private:
    // The goal and the loop queue their follow-on work to the runtime through this.
    std::shared_ptr<RuntimeCommandSender> own_sender() const {
        // Each call makes a new sender on the same channel. It is a full sender, so whoever keeps
        // it also keeps the command channel open.
        return std::make_shared<RuntimeCommandSender>(handle_.commands);
    }

    // Tag 0 has no error form: a runtime that cannot list drops the reply.
    async::Task<Exchanged<std::vector<Shared<GoalQuestion>>>> listed_questions() const {
        auto channel = async::make_oneshot<std::vector<Shared<GoalQuestion>>>();
        RuntimeCommand sent{command::ListGoalQuestions{std::move(channel.first)}};
        // Calls send_and_wait directly because the answer is a bare vector; request would expect a
        // RuntimeAnswer to unwrap.
        auto pending = send_and_wait(handle_.commands, std::move(sent), std::move(channel.second));
        co_return co_await std::move(pending);
    }

    // An empty failure gets the fixed text for answering questions in place of the general one
    // that ExchangeFailure::text() gives.
    static Error answer_failure(const ExchangeFailure& failure) {
        if (!failure.error) return Error(std::string(kAnswerRuntimeUnavailable));
        return Error(failure.error->display());
    }

    // The control's own copy, whose sender keeps the command channel open for as long as the
    // control exists.
    RuntimeHandle handle_;
};

}  // namespace runtime_control_detail

// The handle is copied, so the caller's may be destroyed afterwards.
std::shared_ptr<RuntimeControl> runtime_control_over(const RuntimeHandle& handle) {
    return std::make_shared<runtime_control_detail::HandleControl>(handle);
}

}  // namespace quorvel::coding::runtime
