// The follow-up state answer and the one-shot task sent for a new-session follow-up.
#include "coding/runtime/follow_up_json.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::coding::runtime::follow_up {

namespace follow_up_json_detail {

// Builds the two JSON documents of a follow-up: the answer that describes the pending one, and the
// task payload that starts it in a new session. The two treat missing values differently. The
// state answer keeps a fixed set of keys and writes null through `text_or_null`, while the payload
// uses empty strings or leaves the key out. Both use `ordered_json`, so the order of the
// assignments is the order of the keys in the output.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace follow_up_json_detail

nlohmann::ordered_json state_json(const std::optional<PendingFollowUp>& pending) {
    namespace d = follow_up_json_detail;
    nlohmann::ordered_json out;
    out["prompt"] = pending ? nlohmann::ordered_json(pending->prompt) : nlohmann::ordered_json(nullptr);
    // True only when a follow-up is pending and already bound to a turn; a pending one still
    // waiting for its turn gives false.
    out["current_task"] = pending && pending->attached_turn.has_value();
    const NewSession* session = pending && pending->new_session ? &*pending->new_session : nullptr;
    if (session) {
        nlohmann::ordered_json described;
        described["prompt"] = session->prompt;
        described["cwd"] = d::text_or_null(session->cwd);
        described["model"] = d::text_or_null(session->model);
        described["permission_mode"] = session->permission_mode;
        described["context"] = d::text_or_null(session->context);
        out["new_session"] = std::move(described);
        out["execution_id"] = session->execution_id;
    } else {
        // Written as null instead of being left out, so the reader finds the same four keys with
        // or without a new session.
        out["new_session"] = nullptr;
        out["execution_id"] = nullptr;
    }
    return out;
}

nlohmann::ordered_json launch_payload(const NewSession& session, const std::string& source_session,
                                      std::uint64_t source_turn, std::int64_t created_at) {
    nlohmann::ordered_json follow_up;
    follow_up["source_session"] = source_session;
    follow_up["source_turn"] = source_turn;
    follow_up["model"] = session.model.value_or("");
    // Unlike the model and cwd, which fall back to "", a missing context leaves no key at all.
    if (session.context) follow_up["context"] = *session.context;
    nlohmann::ordered_json task;
    task["id"] = session.execution_id;
    task["title"] = kOneShotTitle;
    task["prompt"] = automatic_text(session.prompt);
    task["cwd"] = session.cwd.value_or("");
    task["schedule"] = nlohmann::ordered_json{{"kind", "manual"}};
    task["follow_up"] = std::move(follow_up);
    task["permission_mode"] = session.permission_mode;
    task["notify"] = "off";
    task["enabled"] = true;
    task["created_at"] = created_at;
    task["last_run_at"] = nullptr;
    task["last_status"] = nullptr;
    nlohmann::ordered_json payload;
    payload["task"] = std::move(task);
    return payload;
}

}  // namespace quorvel::coding::runtime::follow_up
