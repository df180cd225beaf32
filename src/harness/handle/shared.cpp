#include "harness/handle/shared.hpp"

#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/async/oneshot.hpp"
#include "harness/agent.hpp"

namespace quorvel::harness::handle {

HandleShared::HandleShared(EventSender events_sender, plexus::Context ctx, std::chrono::seconds timeout)
    : context(std::move(ctx)), ask_timeout(timeout) {
    *events.lock() = std::move(events_sender);
}

bool HandleShared::send(frontend::FrontEndEvent event) {
    auto sender = events.lock();
    return *sender && (*sender)->try_send(std::move(event)) == async::TrySend::sent;
}

async::Task<std::optional<nlohmann::json>> HandleShared::ask(std::string kind, nlohmann::ordered_json payload) {
    const std::uint64_t id = next_question_id.fetch_add(1);
    auto [reply, answer] = async::make_oneshot<std::optional<config::JsonValue>>();

    plexus::Context current = plexus::context::current_or(context);
    AgentRef asker = agent::realm_owner(current.core(), current.realm());
    std::optional<std::string> asker_name;
    if (asker) asker_name = asker->name();
    if (kind == "request_user_input" && payload.is_object())
        if (auto member = agent::asker_name(current)) payload["asking_member"] = *member;

    async::CancelToken token = asker ? agent::cancel_token(*asker) : async::CancelToken();
    if (token.is_cancelled()) co_return std::nullopt;

    pending.lock()->emplace(id, PendingQuestion{std::move(reply), asker_name});
    {
        // A driver that dropped its receiving end can never answer: no question waits on it.
        auto sender = events.lock();
        if (!*sender || (*sender)->try_send(frontend::Request{std::move(kind), std::move(payload), id}) !=
                            async::TrySend::sent) {
            pending.lock()->erase(id);
            co_return std::nullopt;
        }
    }

    Result<std::optional<config::JsonValue>> got = Error("no answer");
    if (ask_timeout.count() > 0) {
        got = co_await answer.recv_for(ask_timeout, token);
    } else {
        got = co_await answer.recv(token);
    }
    if (!got) {
        if (pending.lock()->erase(id) == 1) co_return std::nullopt;
        // An answer took the entry first and was reported delivered: it is on its way.
        got = co_await answer.recv();
        if (!got) co_return std::nullopt;
    }
    if (!*got) co_return std::nullopt;
    co_return (*got)->get();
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
    events.lock()->reset();
    release_all();
}

}  // namespace quorvel::harness::handle
