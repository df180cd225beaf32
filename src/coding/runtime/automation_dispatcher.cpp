// Running an automation dispatch off the runtime task, within a time limit.
#include "coding/runtime/automation_dispatcher.hpp"

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/clock_recv.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"

namespace quorvel::coding::runtime {

namespace automation_dispatcher_detail {

using AnswerSender = async::OneshotSender<AutomationDispatcher::Answer>;

// The host's scheduler is outside code: a throw becomes its error text, so the runtime task that
// awaits it goes on serving.
AutomationDispatcher::Answer guarded_dispatch(AutomationDispatcher& dispatcher, const std::string& operation,
                                              const nlohmann::ordered_json& payload,
                                              const std::filesystem::path& working_dir,
                                              const async::CancelToken& cancel) {
    // Both handlers are needed: the first can pass on the exception's own text, the second takes
    // throws of types outside std::exception, which carry none.
    try {
        return dispatcher.dispatch(operation, payload, working_dir, cancel);
    } catch (const std::exception& thrown) {
        // The text is built as a std::string so that the variant holds its error alternative; the
        // JSON type can be made from text too, and a bare literal would not choose between them. A
        // throw saying "store locked" becomes "follow-up dispatcher failed: store locked".
        return AutomationDispatcher::Answer(std::string("follow-up dispatcher failed: ") + thrown.what());
    } catch (...) {
        return AutomationDispatcher::Answer(std::string("follow-up dispatcher failed"));
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Detached, so that a call that never returns holds a blocking thread and nothing else.
async::Task<void> dispatch_detached(std::shared_ptr<AutomationDispatcher> dispatcher, std::string operation,
                                    nlohmann::ordered_json payload, std::filesystem::path working_dir,
                                    async::CancelToken cancel, AnswerSender reply) {
    // The closure owns each argument, including a share of the dispatcher, so a call still running
    // after its requester has given up uses nothing from the requester's frame.
    auto call = [dispatcher = std::move(dispatcher), operation = std::move(operation), payload = std::move(payload),
                 working_dir = std::move(working_dir), cancel = std::move(cancel)]() {
        return guarded_dispatch(*dispatcher, operation, payload, working_dir, cancel);
    };
    auto running = async::spawn_blocking(std::move(call));
    // This wait has no limit of its own; the limit sits with the task holding the receiver. By the
    // time the thread returns, that receiver may be gone, which is why the result of the send is
    // ignored.
    AutomationDispatcher::Answer answer = co_await std::move(running);
    (void)reply.send(std::move(answer));
}
#pragma GCC diagnostic pop

}  // namespace automation_dispatcher_detail

// Two tasks share a oneshot: a detached one holds the sender and follows the blocking thread,
// while this one waits on the receiver until the deadline. `clock` is held by reference and must
// stay alive until the wait ends.
async::Task<AutomationDispatcher::Answer> dispatch_on_blocking_pool(std::shared_ptr<AutomationDispatcher> dispatcher,
                                                                    std::string operation,
                                                                    nlohmann::ordered_json payload,
                                                                    std::filesystem::path working_dir,
                                                                    async::CancelToken cancel, const Clock& clock) {
    auto [reply, answer] = async::make_oneshot<AutomationDispatcher::Answer>();
    // The token is copied where the other arguments are moved, because this task still needs its
    // own to cancel the call after a failed wait.
    async::spawn(automation_dispatcher_detail::dispatch_detached(std::move(dispatcher), std::move(operation),
                                                                 std::move(payload), std::move(working_dir), cancel,
                                                                 std::move(reply)),
                 "automation-dispatch");
    // The deadline is a fixed point on the monotonic clock, so time spent queueing for a blocking
    // thread counts against the limit: started at 100 s, the wait ends at 130 s.
    auto got = co_await async::recv_by(clock, answer, clock.mono_now() + kDispatcherAnswerLimit);
    if (got) co_return std::move(*got);
    // Cancelling comes before the kind of error is looked at, so the call is told to stop both
    // when the time ran out and when the waiting task was itself cancelled.
    cancel.cancel();
    // A cancelled wait has to unwind this task as a cancellation; returned as an answer, it would
    // look like a slow dispatcher.
    if (got.error().kind() == ErrorKind::cancelled) throw async::Cancelled();
    co_return AutomationDispatcher::Answer(std::string(kDispatcherNoAnswer));
}

}  // namespace quorvel::coding::runtime
