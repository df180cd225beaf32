// The follow-up command: admission, the command's forms, the validation of a new-session follow-up,
// and the one pending follow-up it stores.
#include "coding/runtime/follow_up_command.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "coding/runtime/automation_dispatcher.hpp"
#include "coding/runtime/follow_up.hpp"
#include "coding/runtime/follow_up_json.hpp"
#include "coding/runtime/json_answer.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace follow_up_command_detail {

namespace fs = std::filesystem;

// Answers the follow-up command and looks after the single pending follow-up held in the runtime
// state. A request first passes checks on generation, parts and session, is then read into one of
// its forms, and gets one reply whichever way it ends. New-session descriptions are validated
// before they reach the same storing step as plain prompts. The later hooks attach the stored
// follow-up to a turn, or drop it when the state it was made in no longer holds or a person steps
// in.
std::optional<std::string> persistent_session(const RuntimeState& state) {
    return state.parts ? state.parts->session.session_id : std::nullopt;
}

// Each of these conditions blocks storing: a goal or loop, a pending intervention or cancellation,
// a quiesced runtime, a stop reason or an agent that is not ready.
bool ordinary_task_available(const RuntimeState& state) {
    return state.agent_ready && !state.quiesced && !state.cancellation_pending && !state.goal && !state.loop &&
           !state.pending_intervention && !state.stop_reason;
}

Shared<JsonAnswer> json_answer(nlohmann::ordered_json value) {
    return std::make_shared<const JsonAnswer>(JsonAnswer{config::OrderedJsonValue(std::move(value))});
}

// The checks of a new-session follow-up in their order; the first failure's text.
Result<follow_up::NewSession> validated_new_session(const RuntimeState& state, std::string_view json_text) {
    auto read = follow_up::read_new_session(json_text);
    if (!read) return std::move(read).error();
    follow_up::NewSession session = std::move(*read);
    if (!follow_up::prompt_fits(session.prompt)) return Error(std::string(follow_up::kPromptSize));
    if (session.permission_mode != "plan" && session.permission_mode != "accept_edits")
        return Error(std::string(follow_up::kModeRefused));
    if (session.context && session.context->size() > follow_up::kMaxContextBytes)
        return Error(std::string(follow_up::kContextSize));

    // The working directory stands in only when cwd is absent. An empty string given explicitly is
    // kept and then fails the absolute-path test below.
    const std::string cwd = session.cwd.value_or(state.config.settings.working_dir.string());
    if (!utf8::is_valid(cwd)) return Error(std::string(follow_up::kCwdNotUnicode));
    const fs::path given(cwd);
    std::error_code error;
    // The error_code overload makes a missing or unreadable path come back as false instead of
    // throwing.
    if (!given.is_absolute() || !fs::is_directory(given, error)) return Error(std::string(follow_up::kCwdNotDirectory));
    // Resolving links and dot segments can still fail after the directory test, for instance if
    // the directory vanishes in between, so the error is checked again.
    const fs::path canonical = fs::canonical(given, error);
    if (error) return Error(error.message());
    // A link spelled in valid UTF-8 may lead to a path that is not, hence the second check on the
    // resolved form.
    if (!utf8::is_valid(canonical.native())) return Error(std::string(follow_up::kCwdNotUnicode));
    session.cwd = canonical.native();

    // The configured selection fills in only for an absent model; a blank one given in the
    // description is refused, not replaced.
    if (!session.model && state.config.settings.model) session.model = state.config.settings.model->selection;
    if (!session.model || text::trim(*session.model).empty()) return Error(std::string(follow_up::kNoModel));
    session.execution_id = "followup-" + new_uuid_v4();
    // Checked last, so a mistake in the description is reported before a lack of session or host.
    if (!persistent_session(state) || !state.automation_dispatcher)
        return Error(std::string(follow_up::kNeedsSessionAndHost));
    return session;
}

// Stores the follow-up in place of any earlier one and answers its state.
RuntimeAnswer<Shared<JsonAnswer>> store(RuntimeState& state, std::string prompt,
                                        std::optional<follow_up::NewSession> session) {
    // Prompts from the set form have not been checked before this point. A refusal here or below
    // returns before the assignment, so an earlier follow-up stays in place.
    if (!follow_up::prompt_fits(prompt)) return RuntimeError::command_refused(std::string(follow_up::kPromptSize));
    if (!ordinary_task_available(state))
        return RuntimeError::command_refused(std::string(follow_up::kNotAvailable));
    // With no active turn the follow-up is stored unattached, and follow_up_on_person_input ties
    // it to the next turn a person starts. The session and generation recorded here are what
    // drop_stale_follow_up compares later.
    state.follow_up = PendingFollowUp{state.active_turn, std::move(prompt), persistent_session(state),
                                      std::move(session), state.generation};
    return json_answer(follow_up::state_json(state.follow_up));
}

async::Task<RuntimeAnswer<Shared<JsonAnswer>>> history(RuntimeState& state, std::optional<std::string> id) {
    if (!state.automation_dispatcher) co_return RuntimeError::command_refused(std::string(follow_up::kNoHistory));
    nlohmann::ordered_json payload;
    // A missing id is sent as an explicit null, so the key is present in either case.
    payload["id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
    auto dispatch = dispatch_on_blocking_pool(state.automation_dispatcher, "follow_up_history", std::move(payload),
                                              state.config.settings.working_dir, async::CancelToken(), *state.clock);
    AutomationDispatcher::Answer answer = co_await std::move(dispatch);
    // The dispatcher answers with either a string, which is a refusal passed on as it is, or JSON,
    // which is returned as pretty-printed text inside "prompt".
    if (auto* refused = std::get_if<std::string>(&answer)) co_return RuntimeError::command_refused(*refused);
    nlohmann::ordered_json out;
    out["prompt"] = json::dump_pretty(std::get<nlohmann::ordered_json>(answer));
    out["current_task"] = false;
    co_return json_answer(std::move(out));
}

}  // namespace follow_up_command_detail

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<void> answer_follow_up(RuntimeState& state, command::FollowUp& request) {
    namespace d = follow_up_command_detail;
    // A request made for another generation is turned away before any state is read or changed.
    if (request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    // The session is compared only if the request names one; a named session also fails to match
    // when the runtime has no persistent session.
    if (request.session_id && d::persistent_session(state) != request.session_id) {
        (void)request.reply.send(RuntimeError::command_refused(std::string(follow_up::kOtherSession)));
        co_return;
    }
    follow_up::Request asked = follow_up::read_command(request.text);
    // Starting from the usage refusal means the Usage form needs no branch of its own.
    RuntimeAnswer<Shared<JsonAnswer>> answer = RuntimeError::command_refused(std::string(follow_up::kUsage));
    if (auto* h = std::get_if<follow_up::History>(&asked)) {
        auto call = d::history(state, std::move(h->id));
        answer = co_await std::move(call);
    } else if (std::holds_alternative<follow_up::Show>(asked)) {
        answer = d::json_answer(follow_up::state_json(state.follow_up));
    } else if (std::holds_alternative<follow_up::Clear>(asked)) {
        // Clearing with nothing pending is not an error; the reply shows the state after the reset
        // either way.
        state.follow_up.reset();
        answer = d::json_answer(follow_up::state_json(state.follow_up));
    } else if (auto* n = std::get_if<follow_up::New>(&asked)) {
        auto session = d::validated_new_session(state, n->json);
        if (!session) {
            answer = RuntimeError::command_refused(session.error().message());
        } else {
            // The prompt is copied out first because the session is moved in the next call, and
            // the stored record holds it in both places.
            std::string prompt = session->prompt;
            answer = d::store(state, std::move(prompt), std::move(*session));
        }
    } else if (auto* s = std::get_if<follow_up::Set>(&asked)) {
        answer = d::store(state, std::move(s->prompt), std::nullopt);
    }
    (void)request.reply.send(std::move(answer));
}
#pragma GCC diagnostic pop

// Drops the follow-up without a notice once the generation or session differs, the agent is not
// ready or a stop reason is set. Two absent sessions compare equal, so a follow-up made without a
// persistent session is not stale for that reason.
void drop_stale_follow_up(RuntimeState& state) {
    if (!state.follow_up) return;
    const PendingFollowUp& pending = *state.follow_up;
    if (pending.generation != state.generation ||
        pending.source_session != follow_up_command_detail::persistent_session(state) || !state.agent_ready ||
        state.stop_reason)
        state.follow_up.reset();
}

void follow_up_on_person_input(RuntimeState& state, bool new_turn) {
    if (!state.follow_up) return;
    if (new_turn) {
        // state.active_turn must already hold the new turn when this runs, or the follow-up stays
        // unattached. One that already has a turn keeps it.
        if (!state.follow_up->attached_turn) state.follow_up->attached_turn = state.active_turn;
    } else if (state.follow_up->attached_turn) {
        // Input within a running turn cancels only an attached follow-up: one set while idle
        // survives the message that opens the next turn, and a further message during that turn
        // clears it with a notice.
        state.follow_up.reset();
        emit(state, live::Notice{std::string(follow_up::kCleared)});
    }
}

}  // namespace quorvel::coding::runtime
