// The agent runner: the driver's messages, the inbox turn rule, queued compactions, interrupts,
// following agents, and closing.
#include "harness/handle/runner.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "harness/background_jobs.hpp"
#include "harness/commands.hpp"
#include "harness/feed.hpp"
#include "harness/handle/compaction_task.hpp"
#include "harness/handle/projector.hpp"
#include "harness/persistence.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"
#include "plexus/scope.hpp"

namespace quorvel::harness::handle {

namespace fe = frontend;

namespace {

// What wakes the runner: a driver's message, the end of its queue, the end of its work, or new
// input in its agent's inbox (a team lead or a peer may write there directly).
struct Incoming {
    // Plain driver messages and wrapped ones both arrive here; dispatch() takes the wrappers off.
    fe::FrontEndMessage message;
};
struct MessagesClosed {};
struct TurnDone {};
struct CompactionDone {};
struct JobFinished {};
// A wake carries no data, because the inbox is read again when it is handled. Several wakes for
// one change do no harm: while the runner is busy they are skipped, and otherwise the inbox rule
// checks whether anything is pending.
struct InboxWake {};
using RunnerInput = std::variant<Incoming, MessagesClosed, TurnDone, CompactionDone, JobFinished, InboxWake>;
using InputSender = async::Sender<RunnerInput>;
using RunId = std::optional<std::string>;

// Queues its input for the runner when the task holding it ends, however it ends.
class SignalOnExit {
public:
    SignalOnExit(InputSender inputs, RunnerInput input) : inputs_(std::move(inputs)), input_(std::move(input)) {}
    // The result of the send is ignored, since the runner may have ended first and then nobody
    // needs the signal.
    ~SignalOnExit() { (void)inputs_.try_send(std::move(input_)); }
    // Copying is off so that one task reports its end once. A second TurnDone would clear
    // `turn_running_` while a later turn is still running.
    SignalOnExit(const SignalOnExit&) = delete;
    SignalOnExit& operator=(const SignalOnExit&) = delete;

private:
    InputSender inputs_;
    RunnerInput input_;
};

// Merges the driver's messages into the runner's queue, so that one wait sees every source in
// arrival order and none starves.
async::Task<void> forward_messages(async::Receiver<fe::FrontEndMessage> messages, InputSender inputs,
                                   async::CancelToken stop) {
    for (;;) {
        // The result has two layers: a failed outer one means that `stop` was cancelled, an empty
        // inner one that the driver's queue has ended. Only the second is reported, as
        // MessagesClosed, and makes run() close.
        auto got = co_await messages.recv(stop);
        if (!got) co_return;  // the runner has ended
        if (!*got) {
            (void)inputs.try_send(MessagesClosed{});
            co_return;
        }
        (void)inputs.try_send(Incoming{std::move(**got)});
    }
}

async::Task<void> run_turn(std::shared_ptr<TurnDriver> driver, AgentRef agent, InputSender inputs) {
    // The guard stands before the first await, so TurnDone is queued even when the driver fails or
    // throws. Without that signal `turn_running_` would stay set and no further turn could start.
    SignalOnExit done(std::move(inputs), TurnDone{});
    (void)co_await driver->run_turn(std::move(agent));
}

async::Task<void> own_compaction(AgentRef agent, std::optional<std::string> text, async::CancelToken token,
                                 EventSender events, std::shared_ptr<std::atomic<bool>> reporting,
                                 InputSender inputs) {
    // CompactionDone is what resets `compaction_`; until it is handled the runner counts as busy,
    // even after the compaction was cancelled.
    SignalOnExit done(std::move(inputs), CompactionDone{});
    co_await runner::run_compaction(std::move(agent), std::move(text), std::move(token), std::move(events),
                                    std::move(reporting));
}

async::Task<void> run_command(AgentRef agent, CommandHandle command, std::string input, fe::Images images,
                              std::string run_id, EventSender events) {
    (void)co_await feed::run_command(std::move(agent), std::move(command), std::move(input), std::move(events),
                                     std::move(run_id), std::move(images));
}

AgentDescription stored_description(const std::string& name, const kernel::session::SessionHeader& header) {
    AgentDescription description;
    description.session_id = name;
    description.parent_session_id = header.parent;
    if (header.member) description.member = std::make_pair(header.member->name, header.member->role);
    return description;
}

// Turns the message kinds that are agent input into an inbox entry and returns nullopt for the
// others, which handle_now() then tries one by one. The run id travels inside the entry, so that
// interrupt() can name the withdrawn message when it takes the entry back.
std::optional<InboxMessage> inbox_entry(const fe::FrontEndMessage& message, const RunId& run_id) {
    if (const auto* m = std::get_if<fe::Prompt>(&message))
        return InboxMessage{m->text, m->attachments, run_id, std::nullopt, FromPerson{}};
    if (const auto* m = std::get_if<fe::PromptWithOrigin>(&message))
        return InboxMessage{m->text, m->attachments, run_id, m->origin, FromPerson{}};
    if (const auto* m = std::get_if<fe::ContinuationInput>(&message))
        return InboxMessage{m->text, {}, run_id, std::nullopt, ContinuationMarker{}};
    if (const auto* m = std::get_if<fe::NamedInput>(&message))
        return InboxMessage{m->text, {}, run_id, std::nullopt, FromNamed{m->sender}};
    return std::nullopt;
}

}  // namespace

class AgentRunner {
public:
    AgentRunner(plexus::Context ctx, AgentRef agent, EventSender events, QuestionBroker broker, bool owns_driver)
        : ctx_(std::move(ctx)), agent_(std::move(agent)), events_(std::move(events)), broker_(std::move(broker)),
          owns_driver_(owns_driver) {}
    AgentRunner(const AgentRunner&) = delete;
    AgentRunner& operator=(const AgentRunner&) = delete;
    // Also covers a runner that is destroyed without having gone through end(). After end() both
    // steps have been done already, and release_slot() then returns at once.
    ~AgentRunner() {
        stop_.cancel();
        release_slot();
    }

    // Subscriptions, the message slot and the message forwarder; then the runner task may start.
    void start(async::Receiver<fe::FrontEndMessage> messages, async::WeakSender<fe::FrontEndMessage> slot);
    async::Task<void> run();

    const std::shared_ptr<std::atomic<bool>>& reporting() const { return reporting_; }
    plexus::LedgerTickets& tickets() { return tickets_; }

private:
    // Handles one message; true when it closes the runner.
    async::Task<bool> dispatch(fe::FrontEndMessage message, RunId run_id);
    async::Task<bool> to_agent(fe::ToAgent message, RunId run_id);
    async::Task<void> attach(fe::Attach message, RunId run_id);
    void handle_now(fe::FrontEndMessage message, const RunId& run_id);
    void interrupt(const RunId& run_id);
    void interrupt_other(Agent& target, const RunId& run_id);
    void run_command_message(fe::RunCommand message);
    void compact_other(const AgentRef& target, std::optional<std::string> text, const RunId& run_id);

    void on_turn_done();
    void on_compaction_done();
    // Starts the oldest queued compaction request; false when none is queued.
    bool start_queued_compaction();
    void apply_inbox_rule();
    void start_turn();
    void start_compaction(std::optional<std::string> text);
    void cancel_turn();
    // A turn and a compaction of the own agent never overlap: start_turn() runs only when this is
    // false, and a compaction starts either then or from the handler that has just cleared the
    // finished work.
    bool busy() const { return turn_running_ || compaction_.has_value(); }

    void send_snapshot() { send(fe::TranscriptSnapshot{transcript_view(*agent_)}); }
    void flush_deferred();

    async::Task<void> close();
    async::Task<void> end();
    // Until the running turn reports its end, the queue ends or `deadline` passes.
    async::Task<void> wait_for_turn(async::Clock::time_point deadline);
    void release_slot();

    void send(fe::FrontEndEvent event) { (void)events_.try_send(std::move(event)); }
    // A message that came without a run id gets no reply, neither here nor in fail().
    void done(const RunId& id, std::optional<std::uint64_t> turn = std::nullopt) {
        if (id) send(fe::CommandDone{*id, turn});
    }
    void fail(const RunId& id, fe::HandleError error) {
        if (id) send(fe::CommandFailed{*id, std::move(error)});
    }

    plexus::Context ctx_;
    AgentRef agent_;
    EventSender events_;
    QuestionBroker broker_;
    const bool owns_driver_;

    std::shared_ptr<Feed> feed_;
    // Run ids of prompts this runner has queued for other agents; interrupt_other() uses them to
    // tell its own prompts from those of others.
    Guarded<std::set<std::string>> forwarded_{"forwarded poisoned"};
    // Shared with the projector of this agent and with the compactions started by
    // start_compaction(), so both see the same flag. A compaction of another agent gets a flag of
    // its own.
    std::shared_ptr<std::atomic<bool>> reporting_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TurnDriver> driver_;

    // The runner keeps both ends, so its queue does not end while it lives; closing is therefore
    // signalled by a message and not by the end of this queue.
    std::pair<InputSender, async::Receiver<RunnerInput>> inputs_ = async::make_unbounded_channel<RunnerInput>();
    async::CancelToken stop_;  // ends the message forwarder
    std::shared_ptr<fe::RunnerQueue> slot_;

    bool turn_running_ = false;
    // Holds the cancel token of the running compaction, and its presence is also the sign that one
    // is running. Cancelling the token does not clear it.
    std::optional<async::CancelToken> compaction_;
    // Compaction requests that arrived while the runner was busy, oldest first. An element may
    // itself be nullopt, which is a request without text.
    std::deque<std::optional<std::string>> queued_;
    // Counts the transcript requests put off while the runner was busy; each of them gets its own
    // snapshot.
    std::size_t deferred_snapshots_ = 0;
    plexus::LedgerTickets tickets_;
};

void AgentRunner::start(async::Receiver<fe::FrontEndMessage> messages,
                        async::WeakSender<fe::FrontEndMessage> slot) {
    feed_ = std::make_shared<Feed>(events_);
    for (plexus::LedgerTicket& ticket : feed::start(feed_, ctx_)) tickets_.push(std::move(ticket));
    // The handlers hold a copy of the sender and not `this`. They only post into the queue, so
    // run() handles the event in order with everything else instead of changing runner state from
    // inside an event.
    auto job_handler = [inputs = inputs_.first, name = agent_->name()](const BackgroundJobFinished& e) mutable {
        if (e.session_id == name) (void)inputs.try_send(JobFinished{});
    };
    tickets_.push(plexus::event::on<BackgroundJobFinished>(ctx_, std::move(job_handler)));
    auto inbox_handler = [inputs = inputs_.first, id = agent_->id()](const InboxChanged& e) mutable {
        if (e.id == id) (void)inputs.try_send(InboxWake{});
    };
    tickets_.push(plexus::event::on<InboxChanged>(agent_->context(), std::move(inbox_handler)));

    // The same pointer goes to the agent and stays in `slot_`, because release_slot() has to pass
    // it back when detaching.
    slot_ = std::make_shared<fe::RunnerQueue>(fe::RunnerQueue{std::move(slot)});
    agent::attach_runner_queue(*agent_, slot_);
    async::spawn(forward_messages(std::move(messages), inputs_.first, stop_), "agent runner messages");
}

async::Task<void> AgentRunner::run() {
    driver_ = plexus::service::lookup<harness::seams::AgentLoop>(agent_->context());
    // Without a loop no turn can run, so the error is reported and end() still withdraws the
    // subscriptions, frees the slot and stops the forwarder.
    if (!driver_) {
        send(fe::Error{std::string(runner::kNoAgentLoop), std::nullopt});
        co_await end();
        co_return;
    }
    // Input may have been waiting in the inbox before the InboxChanged subscription existed. No
    // wake will come for it, so the inbox is checked once before the first wait.
    apply_inbox_rule();
    for (;;) {
        std::optional<RunnerInput> input = co_await inputs_.second.recv();
        if (!input) co_return;  // cannot happen: the runner holds a sender of its own queue
        bool closing = false;
        if (auto* incoming = std::get_if<Incoming>(&*input)) {
            RunId no_run_id;
            closing = co_await dispatch(std::move(incoming->message), std::move(no_run_id));
        } else if (std::holds_alternative<MessagesClosed>(*input)) {
            closing = true;
        } else if (std::holds_alternative<TurnDone>(*input)) {
            on_turn_done();
        } else if (std::holds_alternative<CompactionDone>(*input)) {
            on_compaction_done();
        } else if (!busy()) {
            apply_inbox_rule();  // a background job finished, or the inbox changed
        }
        if (closing) {
            co_await close();
            co_return;
        }
    }
}

// Takes one wrapper off and calls itself with what was inside. A prompt wrapped with run id "r1"
// comes back here as a plain prompt with "r1" and goes on to handle_now(), which stores the id in
// the inbox entry. The recursion on this wrapper stops after one step, since a wrapper inside a
// wrapper is refused.
async::Task<bool> AgentRunner::dispatch(fe::FrontEndMessage message, RunId run_id) {
    if (auto* wrapped = std::get_if<std::shared_ptr<fe::WithRunId>>(&message)) {
        if (!*wrapped) co_return false;
        if (std::holds_alternative<std::shared_ptr<fe::WithRunId>>((*wrapped)->inner)) {
            fail((*wrapped)->run_id, fe::Unsupported{});
            co_return false;
        }
        // The wrapper is held by a shared pointer, so its content is copied; moving it out would
        // empty the wrapper for any other holder.
        fe::FrontEndMessage inner = (*wrapped)->inner;
        RunId inner_id = (*wrapped)->run_id;
        co_return co_await dispatch(std::move(inner), std::move(inner_id));
    }
    if (auto* named = std::get_if<std::shared_ptr<fe::ToAgent>>(&message)) {
        if (!*named) co_return false;
        fe::ToAgent copy = **named;
        co_return co_await to_agent(std::move(copy), std::move(run_id));
    }
    if (auto* attaching = std::get_if<fe::Attach>(&message)) {
        fe::Attach copy = *attaching;
        co_await attach(std::move(copy), std::move(run_id));
        co_return false;
    }
    if (std::holds_alternative<fe::Close>(message)) co_return true;
    handle_now(std::move(message), run_id);
    co_return false;
}

void AgentRunner::handle_now(fe::FrontEndMessage message, const RunId& run_id) {
    // An idle runner starts the turn at once; a busy one leaves the entry in the inbox until its
    // current work ends. No reply goes out here for the run id.
    if (std::optional<InboxMessage> entry = inbox_entry(message, run_id)) {
        agent::queue_message(*agent_, std::move(*entry));
        apply_inbox_rule();
    } else if (auto* answer = std::get_if<fe::Answer>(&message)) {
        // Delivery fails without a broker, and also when the question is no longer pending, for
        // instance because it was answered or released before.
        const bool delivered = broker_ && broker_->answer_question(answer->question_id, std::move(answer->value));
        if (delivered) done(run_id);
        else fail(run_id, fe::NotDelivered{});
    } else if (std::holds_alternative<fe::Transcript>(message)) {
        // The request is confirmed at once, but the snapshot waits until no turn or compaction is
        // running. Two requests during one turn lead to two snapshots afterwards.
        done(run_id);
        if (busy()) ++deferred_snapshots_;
        else send_snapshot();
    } else if (auto* compact = std::get_if<fe::Compact>(&message)) {
        // This confirms that the request was accepted, not that the compaction has ended or even
        // begun.
        done(run_id);
        if (busy()) queued_.push_back(std::move(compact->text));
        else start_compaction(std::move(compact->text));
    } else if (std::holds_alternative<fe::Interrupt>(message)) {
        interrupt(run_id);
    } else if (auto* detach = std::get_if<fe::Detach>(&message)) {
        feed::unsubscribe(*feed_, detach->name);
        done(run_id);
    } else if (auto* command = std::get_if<fe::RunCommand>(&message)) {
        run_command_message(std::move(*command));
    } else {
        fail(run_id, fe::Unsupported{});
    }
}

// The run id may be wrapped around the ToAgent message or inside it; if both are present, the
// inner one replaces the outer one.
async::Task<bool> AgentRunner::to_agent(fe::ToAgent message, RunId run_id) {
    fe::FrontEndMessage inner = std::move(message.inner);
    if (auto* wrapped = std::get_if<std::shared_ptr<fe::WithRunId>>(&inner); wrapped && *wrapped) {
        run_id = (*wrapped)->run_id;
        fe::FrontEndMessage unwrapped = (*wrapped)->inner;
        inner = std::move(unwrapped);
        if (std::holds_alternative<std::shared_ptr<fe::WithRunId>>(inner)) {
            fail(run_id, fe::Unsupported{});  // a wrapper inside a wrapper
            co_return false;
        }
    }
    // A message addressed to the own agent takes the normal path, so a Close sent this way closes
    // the runner too.
    if (message.agent == agent_->name()) co_return co_await dispatch(std::move(inner), std::move(run_id));

    AgentRef target = agent::find_by_name(ctx_.core(), ctx_.realm(), message.agent);
    // Only agents with a parent session can be addressed; a top-level agent is answered as if it
    // did not exist.
    if (!target || !target->parent_session_id()) {
        fail(run_id, fe::NoSuchAgent{});
        co_return false;
    }
    if (auto* prompt = std::get_if<fe::Prompt>(&inner)) {
        // The id is recorded before the prompt is queued, so the prompt is never in the target's
        // inbox while `forwarded_` does not know it.
        if (run_id) forwarded_.lock()->insert(*run_id);
        agent::queue_message(*target,
                             InboxMessage{std::move(prompt->text), std::move(prompt->attachments), run_id,
                                          std::nullopt, FromPerson{}});
    } else if (auto* compact = std::get_if<fe::Compact>(&inner)) {
        compact_other(target, std::move(compact->text), run_id);
    } else if (std::holds_alternative<fe::Interrupt>(inner)) {
        interrupt_other(*target, run_id);
    } else {
        fail(run_id, fe::Unsupported{});
    }
    co_return false;
}

async::Task<void> AgentRunner::attach(fe::Attach message, RunId run_id) {
    plexus::PlexusCore& core = ctx_.core();
    if (AgentRef live = agent::find_by_name(core, ctx_.realm(), message.name)) {
        done(run_id);
        feed::watch(*feed_, *live, message.from);
        co_return;
    }
    // A finished child is still readable from its stored session.
    std::shared_ptr<plexus::SessionPersistence> store = service::lookup_session_persistence(core, ctx_.realm());
    if (!store) {
        fail(run_id, fe::NoSuchAgent{});
        co_return;
    }
    auto header = co_await store->read_header(message.name);
    // A failed read, a missing header and a session without a parent all get the same reply, so a
    // stored top-level session cannot be attached.
    if (!header || !*header || !(*header)->parent) {
        fail(run_id, fe::NoSuchAgent{});
        co_return;
    }
    auto records = co_await store->load_records(message.name);
    if (!records) {
        fail(run_id, fe::Unreadable{});
        co_return;
    }
    // The description goes out before the stored events, and the confirmation comes last, once all
    // events have been sent. For a live agent the confirmation comes first, as its feed goes on.
    send(fe::FeedAttached{stored_description(message.name, **header)});
    for (LogRecord& record : feed::events_after(*records, message.from))
        send(fe::FeedEvent{message.name, std::move(record)});
    done(run_id);
}

// Withdraws waiting input, then stops the turn, the compactions and the open questions. The inbox
// is emptied first; otherwise the inbox rule would start a new turn with the withdrawn messages as
// soon as the cancelled one ends.
void AgentRunner::interrupt(const RunId& run_id) {
    std::vector<std::optional<std::string>> withdrawn = agent::take_messages(*agent_);
    for (const auto& id : withdrawn)
        if (id) send(fe::CommandFailed{*id, fe::Withdrawn{}});
    // The reply depends on what was hit: a running turn gives success with its turn number,
    // withdrawn messages alone give success without a number, and with neither the command fails
    // as Withdrawn.
    if (turn_running_) {
        done(run_id, agent_->session()->turn());
        agent::mark_interruption(*agent_);
    } else if (!withdrawn.empty()) {
        done(run_id);
    } else {
        fail(run_id, fe::Withdrawn{});
    }
    // Cancelling only asks the task to stop. `compaction_` stays set until CompactionDone arrives,
    // so nothing new starts beside a compaction that is still winding down.
    if (compaction_) compaction_->cancel();
    // These requests were confirmed when they were queued, so each is now reported as stopped,
    // with its text handed back.
    for (std::optional<std::string>& text : queued_)
        send(fe::CompactionStopped{std::move(text), std::string(kStoppedBeforeStart)});
    queued_.clear();
    cancel_turn();
    if (broker_) broker_->release_for(agent_->name());
}

void AgentRunner::interrupt_other(Agent& target, const RunId& run_id) {
    // Only the prompts this runner forwarded are answered; the rest are someone else's.
    for (const auto& id : agent::take_messages(target))
        if (id && harness::handle::forget_forwarded(forwarded_, *id)) send(fe::CommandFailed{*id, fe::Withdrawn{}});
    // Status and turn number are read before the cancel, so that the reply describes the turn that
    // was interrupted.
    const bool working = agent::status(target) == AgentStatus::Working;
    const std::uint64_t turn = target.session()->turn();
    agent::cancel(target);
    if (working) done(run_id, turn);
    else fail(run_id, fe::Withdrawn{});
    if (broker_) broker_->release_for(target.name());
}

// Unlike the own agent's requests, this one is not queued: a working target is refused at once.
void AgentRunner::compact_other(const AgentRef& target, std::optional<std::string> text, const RunId& run_id) {
    if (agent::status(*target) == AgentStatus::Working) {
        fail(run_id, target->name() + " is working");
        return;
    }
    // The target's own projector, if it has one, reports its compaction to its own driver.
    done(run_id);
    auto reporting = std::make_shared<std::atomic<bool>>(false);
    // This task has its own token and sends no CompactionDone, so it does not make this runner
    // busy and an interrupt of the own agent does not reach it.
    async::spawn(runner::run_compaction(target, std::move(text), async::CancelToken(), events_, std::move(reporting)),
                 "agent compaction");
}

void AgentRunner::run_command_message(fe::RunCommand message) {
    auto resolved = commands::resolve(ctx_.core(), agent_->context().realm(), agent_->name(), message.command);
    if (!resolved) {
        send(fe::CommandFailed{message.run_id, resolved.error().to_string()});
        return;
    }
    // Confirms that the command was found and is about to start. It has to be sent before the next
    // statement, which moves the run id out of the message.
    send(fe::CommandDone{message.run_id, std::nullopt});
    auto running = run_command(resolved->agent, resolved->command, std::move(message.input),
                               std::move(message.attachments), std::move(message.run_id), events_);
    async::spawn(plexus::context::scope(agent_->context(), std::move(running)), "driver command");
}

// Queued compactions come first, then the put-off snapshots, then new input. With compactions A
// and B queued, one snapshot put off and one prompt waiting, this starts A; the end of A starts B;
// the end of B sends the snapshot and then starts a turn for the prompt.
void AgentRunner::on_turn_done() {
    turn_running_ = false;
    agent::clear_interruptions(*agent_);
    if (start_queued_compaction()) return;
    flush_deferred();
    apply_inbox_rule();
}

void AgentRunner::on_compaction_done() {
    compaction_.reset();
    if (start_queued_compaction()) return;
    flush_deferred();
    if (!turn_running_) apply_inbox_rule();
}

bool AgentRunner::start_queued_compaction() {
    // The test is on the queue and not on the element, as a nullopt element is a valid request.
    if (queued_.empty()) return false;
    std::optional<std::string> next = std::move(queued_.front());
    queued_.pop_front();
    start_compaction(std::move(next));
    return true;
}

// Every turn starts through this check, so it may be called after any event: while work is running
// or the inbox is empty it does nothing.
void AgentRunner::apply_inbox_rule() {
    if (!busy() && agent::inbox_has_pending(*agent_)) start_turn();
}

void AgentRunner::start_turn() {
    // Set before the task is spawned and not by the task, so that another check of the inbox
    // before the task first runs cannot start a second turn.
    turn_running_ = true;
    async::spawn(run_turn(driver_, agent_, inputs_.first), "agent turn");
}

void AgentRunner::start_compaction(std::optional<std::string> text) {
    async::CancelToken token;
    // Both copies of the token share one state, so cancelling the stored copy reaches the task.
    compaction_ = token;
    async::spawn(own_compaction(agent_, std::move(text), std::move(token), events_, reporting_, inputs_.first),
                 "agent compaction");
}

void AgentRunner::cancel_turn() {
    // There are three cases: the agent was working and is now cancelled; no turn runs, so nothing
    // is left to do; or a turn was spawned but the agent could not be cancelled yet, which is
    // handled below.
    if (agent::cancel(*agent_) || !turn_running_) return;
    // A turn task that has not marked the agent working yet is told to stop as soon as it does.
    agent::interrupt_once_working(*agent_);
}

void AgentRunner::flush_deferred() {
    for (; deferred_snapshots_ > 0; --deferred_snapshots_) send_snapshot();
}

async::Task<void> AgentRunner::close() {
    cancel_turn();
    if (compaction_) compaction_->cancel();
    // Questions are released before the wait in end(). A turn that is waiting for an answer could
    // otherwise not finish, and closing would use up the whole wait.
    if (broker_) {
        if (owns_driver_) broker_->close_driver();
        else broker_->release_for(agent_->name());
    }
    co_await end();
}

async::Task<void> AgentRunner::end() {
    // Subscriptions go first, so that no further events are queued during the wait. The wait
    // covers only a turn; a cancelled compaction is not waited for.
    tickets_.withdraw_all();
    if (turn_running_) co_await wait_for_turn(async::Clock::now() + runner::kCloseWait);
    release_slot();
    stop_.cancel();
}

async::Task<void> AgentRunner::wait_for_turn(async::Clock::time_point deadline) {
    for (;;) {
        // The deadline is a fixed point in time, so other inputs, which are read and dropped here,
        // do not extend it. With a wait of 2 seconds, a message after 1.5 seconds leaves 0.5
        // seconds for TurnDone.
        auto got = co_await inputs_.second.recv_until(deadline);
        if (!got || !*got || std::holds_alternative<TurnDone>(**got)) co_return;
    }
}

void AgentRunner::release_slot() {
    if (!slot_) return;
    agent::detach_runner_queue(*agent_, slot_);
    // Clearing the pointer turns a second call, such as the one from the destructor after end(),
    // into a no-op.
    slot_.reset();
}

namespace runner {

namespace {
async::Task<void> run_runner(std::shared_ptr<AgentRunner> runner,
                             std::optional<async::OneshotSender<std::monostate>> finished) {
    co_await runner->run();
    // The runner is destroyed before `finished` is sent, so whoever waits for that signal finds
    // its slot released and its subscriptions gone.
    runner.reset();
    if (finished) finished->send(std::monostate{});
}
}  // namespace

void spawn(const plexus::Context& ctx, AgentRef agent, RunnerQueues queues, QuestionBroker broker,
           bool owns_driver) {
    auto runner = std::make_shared<AgentRunner>(ctx, agent, queues.events, std::move(broker), owns_driver);
    // The window stays 0 when there is no model service or it has no backend.
    std::uint64_t window = 0;
    if (auto llm = service::lookup_llm(ctx.core(), agent->context().realm()); llm && llm->backend())
        window = llm->backend()->context_window();
    auto projector = projector::create(agent->name(), queues.events, runner->reporting(), window, agent->context());
    // The projector is subscribed before the runner task is spawned, so it does not miss the
    // events of the first turn. The runner keeps its tickets, and end() withdraws them with the
    // others.
    for (plexus::LedgerTicket& ticket : projector::subscribe(ctx, std::move(projector)))
        runner->tickets().push(std::move(ticket));
    runner->start(std::move(queues.messages), std::move(queues.slot));
    async::spawn(run_runner(std::move(runner), std::move(queues.finished)), "agent runner");
}

}  // namespace runner

}  // namespace quorvel::harness::handle
