// Interrupted-turn recovery: find the unfinished turn, collect what it left, append the repair.
#include "capabilities/session/interrupted_turn.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/session_lookup.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::session {

namespace ev = kernel::session::ev;
using kernel::session::SessionEvent;

namespace interrupted_turn_detail {

using CallKey = std::pair<std::uint32_t, std::string>;  // (round, call id)

// Text and reasoning of one round, pieced together from its reply checkpoints.
struct SavedOutput {
    std::string text;
    std::string reasoning;
};

// What turn T left in the log.
struct TurnLeftovers {
    std::set<std::uint32_t> finished_rounds;
    std::set<CallKey> logged_results;
    std::uint32_t result_count = 0;
    // Kept as a vector in log order, duplicates included; the closing results are appended in this
    // order.
    std::vector<CallKey> called;
    std::map<CallKey, std::string> tool_names;
    std::map<std::uint32_t, SavedOutput> saved_output;
    std::optional<std::string> last_confirmed_tool;

    void add(const SessionEvent& event);
};

// Folds one event of the turn into the leftovers. Events must arrive in log order, since
// checkpoints build on earlier ones and a tool's name must be known before its result is seen.
void TurnLeftovers::add(const SessionEvent& event) {
    if (const auto* cp = std::get_if<ev::ReplyCheckpoint>(&event)) {
        SavedOutput& saved = saved_output[cp->round];
        // Checkpoints carry additions: "Hel" then "lo" gives "Hello". One with `reset` drops what
        // was collected for the round, so a following "Hi" gives "Hi".
        if (cp->reset) saved = SavedOutput{};
        saved.text += cp->text;
        saved.reasoning += cp->reasoning;
    } else if (const auto* reply = std::get_if<ev::AssistantMessage>(&event)) {
        finished_rounds.insert(reply->round);
        for (const auto& call : reply->tool_calls) called.emplace_back(reply->round, call.id);
        for (const auto& call : reply->tool_calls) tool_names[{reply->round, call.id}] = call.name;
    } else if (const auto* partial = std::get_if<ev::PartialReply>(&event)) {
        // A partial reply already in the log settles its round, so that round is not restored a
        // second time.
        finished_rounds.insert(partial->round);
    } else if (const auto* started = std::get_if<ev::ToolStarted>(&event)) {
        tool_names[{started->round, started->call.id}] = started->call.name;
    } else if (const auto* result = std::get_if<ev::ToolResultLogged>(&event)) {
        const CallKey key{result->round, result->call_id};
        // A repeated result for the same round and call id is counted once.
        if (logged_results.insert(key).second) ++result_count;
        if (!result->is_error) {
            auto name = tool_names.find(key);
            // A successful result whose call was never named clears the field, so the summary does
            // not credit an older tool as the latest.
            last_confirmed_tool = name == tool_names.end() ? std::nullopt : std::optional<std::string>(name->second);
        }
    }
}

// The last turn of `events`, when it was neither ended nor withdrawn or compacted away.
std::optional<std::uint64_t> unfinished_turn(const std::vector<EventRecord>& events) {
    std::optional<std::uint64_t> turn;
    // Scans backwards for the latest TurnStart; an earlier turn without an end is not considered.
    for (auto r = events.rbegin(); r != events.rend() && !turn; ++r)
        if (const auto* s = std::get_if<ev::TurnStart>(&r->event)) turn = s->turn;
    if (!turn) return std::nullopt;
    for (const EventRecord& r : events) {
        const auto* end = std::get_if<ev::TurnEnd>(&r.event);
        if (end && end->turn == *turn) return std::nullopt;
    }
    if (!kernel::message::live_turn_ids(events).count(*turn)) return std::nullopt;
    return turn;
}

std::string recovery_summary(const TurnLeftovers& left, bool restored, const std::vector<std::string>& unknown) {
    // A restored reply counts as one more saved segment: two finished rounds plus one restored
    // give 3.
    std::string text = std::string(kInterruptedTurnNotice) + "\n恢复摘要：已保存回复 " +
                       std::to_string(left.finished_rounds.size() + (restored ? 1 : 0)) + " 段，工具结果 " +
                       std::to_string(left.result_count) + " 条，结果未知 " + std::to_string(unknown.size()) + " 项。";
    if (left.last_confirmed_tool) text += "\n最近已确认的工具：" + summary_text(*left.last_confirmed_tool) + "。";
    if (!unknown.empty()) {
        std::string names;
        // At most four names are listed. With five or more unknown calls "等" follows the fourth,
        // while the count above still gives the full number.
        for (std::size_t i = 0; i < unknown.size() && i < 4; ++i) {
            if (i > 0) names += "、";
            names += summary_text(unknown[i]);
        }
        text += "\n结果未知的调用：" + names + (unknown.size() >= 5 ? "等" : "") + "。";
    }
    return text;
}

}  // namespace interrupted_turn_detail

// Reads the log, gathers what the last unfinished turn left, builds the closing events in memory
// and appends them in one call. An error before the append leaves the log as it was.
Result<std::optional<std::string>> recover_interrupted_turn(const std::filesystem::path& dir, const SessionLease& lease,
                                                            const Clock& clock) {
    using namespace interrupted_turn_detail;
    EventLog log = QV_TRY(read_events_default(dir, lease.id, /*header_only=*/false));
    if (!log.header) return missing_header(lease.id);
    const std::vector<EventRecord>& events = log.records;
    // What a fork took over from its parent is never repaired.
    const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(log.header->inherited, events.size()));
    const std::vector<EventRecord> own(events.begin() + static_cast<std::ptrdiff_t>(start), events.end());

    const std::optional<std::uint64_t> found = unfinished_turn(own);
    if (!found) return std::optional<std::string>();
    const std::uint64_t turn = *found;

    TurnLeftovers left;
    // Undone turns are filtered out before matching by number, so their events do not mix with
    // those of the turn being repaired.
    for (const EventRecord& r : kernel::message::events_without_undone_turns(own))
        if (kernel::session::event_turn(r.event) == turn) left.add(r.event);

    std::optional<std::pair<std::uint32_t, SavedOutput>> restore;
    // Goes from the highest round down and takes the first one that has saved output but no logged
    // reply. With output saved for rounds 1 to 3 and rounds 1 and 2 finished, round 3 is restored.
    for (auto it = left.saved_output.rbegin(); it != left.saved_output.rend(); ++it) {
        if (left.finished_rounds.count(it->first)) continue;
        if (it->second.text.empty() && it->second.reasoning.empty()) continue;
        restore = *it;
        break;
    }

    const std::vector<std::string> unknown = pending_tool_names(left.called, left.logged_results, left.tool_names);
    const std::string summary = recovery_summary(left, restore.has_value(), unknown);

    std::vector<SessionEvent> repair;
    // Starts from the logged results and grows with each call closed below, so a call listed twice
    // gets one closing result.
    std::set<CallKey> closed = left.logged_results;
    for (const CallKey& key : left.called) {
        if (!closed.insert(key).second) continue;
        repair.push_back(ev::ToolResultLogged{turn, key.first, key.second, std::string(kUnknownToolOutcome), true, {}});
    }
    if (restore) repair.push_back(ev::PartialReply{turn, restore->first, restore->second.text, restore->second.reasoning});
    repair.push_back(ev::Injected{turn, std::string(kInterruptedTurnNotice),
                                  kernel::session::InjectionOrigin::simple(kernel::session::InjectionOrigin::Kind::Reminder)});
    repair.push_back(ev::Notice{turn, kernel::session::NoticeKind::SessionInterrupted, summary, std::nullopt});
    // The end comes last. Once it is in the log, unfinished_turn returns nothing for this turn, so
    // another recovery does not repeat the repair.
    repair.push_back(ev::TurnEnd{turn, kernel::StopReason::InternalError, std::string(kInterruptedTurnError)});

    const std::uint64_t at = now_unix_ms(clock);
    // Numbering continues from the whole log, inherited part included, not from `own`. If the last
    // record has seq 41, the first repair event gets 42.
    std::uint64_t seq = events.empty() ? 0 : events.back().seq;
    std::vector<EventRecord> records;
    for (SessionEvent& e : repair) records.push_back(EventRecord{std::move(e), ++seq, at});
    QV_TRY(append_events(dir, lease, records));
    return std::optional<std::string>(summary);
}

}  // namespace quorvel::capabilities::session
