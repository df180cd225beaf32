// Foreground questions whose wait ran out: turned into goal questions, or refused when the store is full.
#include "coding/runtime/question_expiry.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "capabilities/tools/user_input.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/person_requests.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace question_expiry_detail {

// Ids above this do not read back from a stored record.
constexpr std::uint64_t kLargestStoredId = (std::uint64_t{1} << 53) - 1;

// Folds the last 16 of the 32 hex digits into a number, four bits at a time, and keeps the low 53
// bits. A UUID ending in "8000-00000000002a" gives 0x800000000000002a, which the mask cuts to 42.
// Malformed text gives 0, which draw_goal_question_id takes as a reason to draw again.
std::uint64_t id_from_uuid(std::string_view uuid) {
    std::string hex;
    for (char c : uuid)
        if (c != '-') hex += c;
    if (hex.size() != 32) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 16; i < 32; ++i) {
        const char c = hex[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return 0;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    // The mask drops the top 11 bits, among them the fixed variant bits of a version-4 UUID.
    return value & kLargestStoredId;
}

bool send_tool_result(RuntimeState& state, nlohmann::json content, std::uint64_t number) {
    return engine::send_command(state, harness::frontend::Answer{config::JsonValue(std::move(content)), number});
}

// Clearing agent_ready also keeps the end of expire_questions from publishing Running over
// Stopped.
void stop_undelivered(RuntimeState& state) {
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
}

void settle_request(RuntimeState& state, std::uint64_t number) {
    state.open_requests.erase(number);
    state.request_calls.erase(number);
    emit(state, live::UserInputResolved{std::string(kQuestionKind), number});
}

// A request holds the agent up unless it is a stored goal question or already answered. With 7 and
// goal question 9000 open, 7 still waits; once 7 is settled the result is true, as it is with no
// open requests.
bool nobody_waits(const RuntimeState& state) {
    for (const auto& [number, kind] : state.open_requests)
        if (!state.goal_questions.pending.contains(number) && !state.answered_requests.contains(number)) return false;
    return true;
}

}  // namespace question_expiry_detail

std::string question_expired_notice(std::uint64_t id) {
    return "问询等待已结束，尚未收到回答；目标可继续独立工作。用 /goal questions 查看待答问题，/goal answer " +
           std::to_string(id) + " <回答> 回复；未回答不代表同意。";
}

// Loops until an id fits, so a scripted source must in time yield a fresh, non-zero one. An empty
// source falls back to new_uuid_v4.
std::uint64_t draw_goal_question_id(const GoalQuestionRegistry& store, const UuidSource& uuids) {
    for (;;) {
        const std::uint64_t id = question_expiry_detail::id_from_uuid(uuids ? uuids() : new_uuid_v4());
        if (id != 0 && !store.pending.contains(id)) return id;
    }
}

std::optional<Clock::MonoTime> earliest_question_deadline(const RuntimeState& state) {
    std::optional<Clock::MonoTime> earliest;
    // The map is keyed by request number, not by time, so every entry has to be looked at.
    for (const auto& [number, entry] : state.question_deadlines)
        if (!earliest || entry.deadline < *earliest) earliest = entry.deadline;
    return earliest;
}

void expire_questions(RuntimeState& state) {
    namespace d = question_expiry_detail;
    const Clock::MonoTime now = state.clock->mono_now();
    std::vector<std::pair<std::uint64_t, std::string>> expired;
    for (auto it = state.question_deadlines.begin(); it != state.question_deadlines.end();) {
        // A deadline equal to `now` counts as passed, so waking exactly at the earliest deadline
        // finds work to do.
        if (it->second.deadline <= now) {
            // The arguments are moved out before erase destroys the entry that holds them.
            expired.emplace_back(it->first, std::move(it->second.arguments));
            it = state.question_deadlines.erase(it);
        } else {
            ++it;
        }
    }
    bool handled = false;
    for (auto& [number, text] : expired) {
        // A request that is no longer open has nothing left to answer; its deadline is dropped
        // without counting as handled.
        if (!state.open_requests.contains(number)) continue;
        handled = true;
        Result<nlohmann::ordered_json> parsed = json::parse(text);
        // Arguments that do not parse become null, so the waiting call is still answered.
        config::OrderedJsonValue arguments(parsed ? std::move(*parsed) : nlohmann::ordered_json());
        const std::uint64_t id = draw_goal_question_id(state.goal_questions, state.goal_question_uuids);
        // Goal question ids and request numbers share the keys of open_requests, and the draw
        // checks only the store. An id already open there is refused like a full store, so it
        // cannot overwrite the other request.
        if (state.goal_questions.pending.size() >= kGoalQuestionLimit || state.open_requests.contains(id)) {
            if (!d::send_tool_result(state, nlohmann::json{{"question_error", std::string(kQuestionLimitError)}}, number)) {
                d::stop_undelivered(state);
                continue;
            }
            d::settle_request(state, number);
            emit(state, live::Notice{std::string(kQuestionLimitNotice)});
            continue;
        }
        const capabilities::tools::PendingUserQuestion record{std::string(capabilities::tools::kGoalQuestionMarker), id,
                                                              arguments};
        // The tool result goes out before anything is stored, so a failed delivery leaves no goal
        // question behind.
        if (!d::send_tool_result(state, nlohmann::json(capabilities::tools::to_json(record)), number)) {
            d::stop_undelivered(state);
            continue;
        }
        state.goal_questions.pending[id] = goal_questions::from_record(record);
        state.open_requests[id] = std::string(kQuestionKind);
        // `arguments` was copied into the record, not moved, because it is needed again here for
        // the marked form.
        emit(state, live::UserInputRequest{
                        std::string(kQuestionKind),
                        std::make_shared<const config::OrderedJsonValue>(goal_questions::mark_goal_question_arguments(arguments)),
                        id, nullptr});
        // The old number is settled only after the question is open and shown under its new id.
        d::settle_request(state, number);
        emit(state, live::Notice{question_expired_notice(id)});
    }
    // The new goal questions stay open but do not count as waited for, so the turn can resume.
    // Another phase is left alone.
    if (handled && state.agent_ready && d::nobody_waits(state) && state.phase == RuntimePhase::AwaitingAnswer)
        publish_phase(state, RuntimePhase::Running);
}

}  // namespace quorvel::coding::runtime
