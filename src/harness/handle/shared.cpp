/*
 * Puts questions to the driver and suspends the asking coroutine until an answer, a timeout, a
 * cancellation or a release settles it. put() registers the question in `pending` with a one-shot
 * reply, sends the request through `events` and waits. Answering and releasing both take the entry
 * out of the map before they send, and put() tries to remove it when its wait fails. Whoever
 * removes the entry decides the outcome, so each question is settled once. ask() reduces every
 * outcome but an answer to nullopt.
 */
#include "harness/handle/shared.hpp"

#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/runtime.hpp"
#include "harness/agent.hpp"

namespace quorvel::harness::handle {

namespace {

async::Task<void> expire_after_sleep(Clock& clock, std::chrono::seconds delay, async::CancelToken wait) {
    // The result does not matter: after the full delay the cancel ends the wait, and after an
    // earlier cancellation a second one changes nothing.
    Result<void> slept = co_await async::sleep_on(clock, delay, wait);
    (void)slept;
    wait.cancel();
}

}  // namespace

HandleShared::HandleShared(EventSender events_sender, plexus::Context ctx, std::chrono::seconds timeout,
                           Clock& time)
    : context(std::move(ctx)), ask_timeout(timeout), clock(time) {
    *events.lock() = std::move(events_sender);
}

bool HandleShared::send(frontend::FrontEndEvent event) {
    auto sender = events.lock();
    return *sender && (*sender)->try_send(std::move(event)) == async::TrySend::sent;
}

async::Task<std::optional<nlohmann::json>> HandleShared::ask(std::string kind, nlohmann::ordered_json payload) {
    auto putting = put(std::move(kind), std::move(payload));
    kernel::FrontEndReply reply = co_await std::move(putting);
    if (reply.outcome != kernel::FrontEndReply::Outcome::answered) co_return std::nullopt;
    co_return reply.answer();
}

async::Task<kernel::FrontEndReply> HandleShared::put(std::string kind, nlohmann::ordered_json payload,
                                                     async::CancelToken also) {
    const std::uint64_t id = next_question_id.fetch_add(1);
    auto [reply, answer] = async::make_oneshot<std::optional<config::JsonValue>>();

    plexus::Context current = plexus::context::current_or(context);
    AgentRef asker = agent::realm_owner(current.core(), current.realm());
    std::optional<std::string> asker_name;
    if (asker) asker_name = asker->name();
    if (kind == "request_user_input" && payload.is_object())
        if (auto member = agent::asker_name(current)) payload["asking_member"] = *member;

    async::CancelToken agent_token = asker ? agent::cancel_token(*asker) : async::CancelToken();
    if (agent_token.is_cancelled() || also.is_cancelled()) co_return kernel::FrontEndReply::unanswered();

    // Registered before the request is sent, because the driver may answer at once and
    // answer_question() must then find the entry.
    pending.lock()->emplace(id, PendingQuestion{std::move(reply), asker_name});
    {
        // A driver that dropped its receiving end can never answer: no question waits on it.
        auto sender = events.lock();
        if (!*sender || (*sender)->try_send(frontend::Request{std::move(kind), std::move(payload), id}) !=
                            async::TrySend::sent) {
            pending.lock()->erase(id);
            co_return kernel::FrontEndReply::nobody();
        }
    }

    // The wait ends when the asking agent or the asking call is cancelled.
    async::CancelToken wait;
    auto on_agent = agent_token.on_cancel([wait] { wait.cancel(); });
    auto on_call = also.on_cancel([wait] { wait.cancel(); });
    Result<std::optional<config::JsonValue>> got = Error("no answer");
    if (ask_timeout.count() == 0) {
        got = co_await answer.recv(wait);
    } else if (&clock == &system_clock()) {
        got = co_await answer.recv_for(ask_timeout, wait);
    } else {
        // On an injected clock the deadline is a sleep on it beside the wait, ending the wait as
        // a cancellation does.
        async::spawn(expire_after_sleep(clock, ask_timeout, wait), "question deadline");
        got = co_await answer.recv(wait);
    }
    if (!got) {
        // Removing the entry settles a race. If question 7 times out just as answer_question(7)
        // has taken it, erase() returns 0 and the answer is awaited without the token.
        if (pending.lock()->erase(id) == 1) co_return kernel::FrontEndReply::unanswered();
        // An answer took the entry first and was reported delivered: it is on its way.
        got = co_await answer.recv();
        if (!got) co_return kernel::FrontEndReply::unanswered();
    }
    // An empty value is what the release functions send.
    if (!*got) co_return kernel::FrontEndReply::unanswered();
    co_return kernel::FrontEndReply::answered_with((*got)->get());
}

bool HandleShared::answer_question(std::uint64_t id, config::JsonValue value) {
    std::optional<PendingQuestion> question;
    {
        auto map = pending.lock();
        auto it = map->find(id);
        if (it == map->end()) return false;
        question.emplace(std::move(it->second));
        map->erase(it);
    }
    // Sent after the lock is given up, so the resumed asker can lock `pending` itself.
    return question->reply.send(std::move(value));
}

void HandleShared::release_all() {
    std::map<std::uint64_t, PendingQuestion> taken;
    taken.swap(*pending.lock());
    for (auto& [id, question] : taken) question.reply.send(std::nullopt);
}

void HandleShared::release_for(std::string_view agent_name) {
    std::vector<PendingQuestion> taken;
    {
        auto map = pending.lock();
        for (auto it = map->begin(); it != map->end();) {
            // A question without a known asker matches no name and stays until it is answered,
            // times out or release_all() runs.
            if (it->second.agent && *it->second.agent == agent_name) {
                taken.push_back(std::move(it->second));
                it = map->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PendingQuestion& question : taken) question.reply.send(std::nullopt);
}

void HandleShared::close_driver() {
    // The sender goes first, so a question put from now on gets `nobody` at once instead of
    // waiting after the release.
    events.lock()->reset();
    release_all();
}

}  // namespace quorvel::harness::handle
