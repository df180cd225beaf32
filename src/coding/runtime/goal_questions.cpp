// The goal question registry: rebuilt from the session log, listed, marked and closed.
#include "coding/runtime/goal_questions.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/tools/user_input.hpp"
#include "coding/runtime/person_requests.hpp"
#include "coding/runtime/question_tools.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/session_mutation.hpp"
#include "harness/agent.hpp"
#include "harness/session.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::coding::runtime {

namespace goal_questions_detail {

namespace ev = kernel::session::ev;
using OriginKind = kernel::session::InjectionOrigin::Kind;
using kernel::session::EventRecord;

// Only non-negative JSON integers are ids: strings, negatives and fractions are not.
std::optional<std::uint64_t> question_id_of(const nlohmann::ordered_json& value) {
    // A parsed 7 is stored as unsigned, while a 7 built in code from a signed int is stored as
    // signed, so both forms are read. The sign is tested before the cast because -1 would
    // otherwise turn into a huge id. 7.0 is a floating-point value and yields nothing.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Text that does not parse and JSON that is not an object both give nullopt, so callers can try
// this on text from elsewhere and skip what does not fit.
std::optional<nlohmann::ordered_json> parse_object(std::string_view text) {
    Result<nlohmann::ordered_json> parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

bool is_reply_note(const nlohmann::ordered_json& object) {
    auto marker = object.find("goal_question_reply");
    // The type test must come first: `get_ref` to a string throws on a value of another type. A
    // marker other than "v1" is not taken as a reply note.
    return marker != object.end() && marker->is_string() && marker->get_ref<const std::string&>() == "v1";
}

std::optional<std::uint64_t> reply_note_id(std::string_view text) {
    auto object = parse_object(text);
    if (!object || !is_reply_note(*object)) return std::nullopt;
    auto id = object->find("id");
    // A reply note without an id, or with one that is not a non-negative integer, counts as no
    // note here.
    return id == object->end() ? std::nullopt : question_id_of(*id);
}

// One step of the reduced conversation the rebuild walks.
struct Step {
    // Note steps carry closing notes and reply notes already matched with a user message. Reply
    // steps carry a user message whose own text mentions the reply marker, which still has to be
    // parsed.
    enum class Kind : std::uint8_t { Note, Calls, Result, Reply } kind = Kind::Note;
    std::string text;                                        // Note, Reply, Result (output)
    std::vector<std::pair<std::string, std::string>> calls;  // Calls: id, tool name
    std::string call_id;                                     // Result
    bool is_error = false;                                   // Result
};

// The turns whose start a compaction summarised away.
std::set<std::uint64_t> compacted_turns(const std::vector<EventRecord>& events,
                                        const std::vector<std::size_t>& live) {
    // The lower end is excluded and the upper end included: (4, 9] covers records 5 to 9.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (from, through]
    for (std::size_t at : live)
        if (const auto* c = std::get_if<ev::Compacted>(&events[at].event)) ranges.emplace_back(c->from, c->through);
    std::set<std::uint64_t> turns;
    if (ranges.empty()) return turns;
    // Merged into disjoint ranges once, so a log with many compactions costs a search per turn
    // instead of a walk over every compaction.
    std::sort(ranges.begin(), ranges.end());
    // Touching ranges merge as well as overlapping ones: (2,5], (4,9], (9,12], (15,20] become
    // (2,12], (15,20]. The search below relies on this list being sorted and disjoint.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& range : ranges) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    for (std::size_t at : live) {
        const auto* start = std::get_if<ev::TurnStart>(&events[at].event);
        if (!start) continue;
        const std::uint64_t seq = events[at].seq;
        // Finds the first range starting at or after this record, so only the range before it can
        // cover the record. With (2,12] and (15,20], record 12 is covered by the first; record 15
        // is not covered, because 15 is the excluded end of the second.
        auto after = std::partition_point(merged.begin(), merged.end(), [&](const auto& range) { return range.first < seq; });
        if (after != merged.begin() && seq <= std::prev(after)->second) turns.insert(start->turn);
    }
    return turns;
}

// Flattens the live records into steps in log order. Notes are paired with their user messages
// here, so the later passes need no knowledge of turns or compactions.
std::vector<Step> reduce(const std::vector<EventRecord>& events) {
    // Rewinds of the conversation and undone turns take their records out of what is walked.
    const std::vector<std::size_t> live = kernel::message::live_record_positions(events);
    const std::set<std::uint64_t> compacted = compacted_turns(events, live);
    std::vector<Step> steps;
    // A reply note counts only once a user message of the same turn follows it. A note whose
    // message never came stays in this map and is dropped, which leaves its question open. A
    // second note for the same turn replaces the first.
    std::map<std::uint64_t, std::string> stashed_replies;  // turn -> reply note text
    for (std::size_t at : live) {
        const auto& event = events[at].event;
        // Injected records are handled before the compaction test, so a closing note still takes
        // effect when the start of its turn has been compacted away.
        if (const auto* injected = std::get_if<ev::Injected>(&event)) {
            if (injected->origin.kind == OriginKind::Reminder) {
                if (auto object = parse_object(injected->text); object && object->contains("goal_questions_closed"))
                    steps.push_back(Step{Step::Kind::Note, injected->text, {}, {}, false});
            } else if (injected->origin.kind == OriginKind::Continuation) {
                if (auto object = parse_object(injected->text); object && is_reply_note(*object))
                    stashed_replies[injected->turn] = injected->text;
            }
            continue;
        }
        // Compaction works on whole turns here: once the start of a turn is compacted, its calls,
        // results and user messages are all skipped, even those logged after the compacted range.
        if (compacted.contains(kernel::session::event_turn(event))) continue;
        if (const auto* reply = std::get_if<ev::AssistantMessage>(&event)) {
            if (reply->tool_calls.empty()) continue;
            Step step{Step::Kind::Calls, {}, {}, {}, false};
            for (const auto& call : reply->tool_calls) step.calls.emplace_back(call.id, call.name);
            steps.push_back(std::move(step));
        } else if (const auto* result = std::get_if<ev::ToolResultLogged>(&event)) {
            // A cheap text test that avoids copying large tool outputs which cannot hold a pending
            // question. The step itself is still added, because the rebuild must pair the result
            // with its call and retire that call.
            const bool may_hold = result->content.find("\"pending\"") != std::string::npos;
            steps.push_back(Step{Step::Kind::Result, may_hold ? result->content : std::string(), {}, result->call_id,
                                 result->is_error});
        } else if (const auto* user = std::get_if<ev::UserMessage>(&event)) {
            if (auto stashed = stashed_replies.find(user->turn); stashed != stashed_replies.end()) {
                steps.push_back(Step{Step::Kind::Note, std::move(stashed->second), {}, {}, false});
                // Erased after use, so a second user message in the same turn does not add the
                // note again.
                stashed_replies.erase(stashed);
            }
            // Only a quick filter: a person may type this text too, so the rebuild parses the
            // message before acting on it.
            if (user->text.find("\"goal_question_reply\"") != std::string::npos)
                steps.push_back(Step{Step::Kind::Reply, user->text, {}, {}, false});
        }
    }
    return steps;
}

// The ids the notes answer (reply notes) and close (reply notes and closing notes).
void collect_note_ids(const std::vector<Step>& steps, std::set<std::uint64_t>& answered, std::set<std::uint64_t>& closed) {
    // Reads all notes before any question is looked at. A reply note for 3 and a closing note for
    // [3, 5] give answered {3} and closed {3, 5}.
    for (const Step& step : steps) {
        if (step.kind != Step::Kind::Note) continue;
        auto object = parse_object(step.text);
        if (!object) continue;
        if (is_reply_note(*object)) {
            if (auto id = object->find("id"); id != object->end()) {
                if (auto number = question_id_of(*id)) {
                    answered.insert(*number);
                    closed.insert(*number);
                }
            }
        }
        // Not an else branch: an object holding both markers is read both ways. List elements that
        // are not valid ids are skipped one by one.
        if (auto list = object->find("goal_questions_closed"); list != object->end() && list->is_array()) {
            for (const auto& element : *list)
                if (auto number = question_id_of(element)) closed.insert(*number);
        }
    }
}

std::string reply_text_without_retention(const std::string& text) {
    // The stripping helper takes a message, so the text is wrapped in one. The caller then parses
    // the result as a single JSON object, which any extra text around it would prevent.
    kernel::Message message;
    message.role = kernel::Role::User;
    message.text = text;
    return kernel::message::strip_retention_note(message);
}

std::string decimal(std::uint64_t id) { return std::to_string(id); }

}  // namespace goal_questions_detail

namespace goal_questions {

GoalQuestion from_record(const capabilities::tools::PendingUserQuestion& record) {
    // The answered flag starts clear, so a question read back from the log can be listed and
    // answered.
    return GoalQuestion{record.id, record.question, 0};
}

void rebuild_from_events(GoalQuestionRegistry& registry, const std::vector<kernel::session::EventRecord>& events) {
    namespace d = goal_questions_detail;
    using Step = d::Step;
    // Works in two passes over the steps: first the notes, then the calls and results. A question
    // closed late in the log is therefore known to be closed before its asking result is reached.
    const std::vector<Step> steps = d::reduce(events);
    registry.loaded = true;
    std::set<std::uint64_t> answered;
    std::set<std::uint64_t> closed;
    d::collect_note_ids(steps, answered, closed);
    // The answered ids are replaced on each rebuild, while `pending` is added to: entries already
    // there keep their answered flag unless a note or reply removes them.
    registry.answered_ids.assign(answered.begin(), answered.end());
    std::map<std::string, std::string> calls;  // call id -> tool name
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::Calls) {
            for (const auto& [id, name] : step.calls) calls[id] = name;
        } else if (step.kind == Step::Kind::Reply) {
            // Takes effect at its place in the log, so it removes only questions entered before
            // it.
            if (auto id = d::reply_note_id(d::reply_text_without_retention(step.text))) registry.pending.erase(*id);
        } else if (step.kind == Step::Kind::Result) {
            auto call = calls.find(step.call_id);
            // A result is used only when its call was seen earlier, since the tool name is known
            // from the call alone.
            if (call == calls.end()) continue;
            const std::string tool = std::move(call->second);
            // Each call is matched with one result; a second result under the same call id finds
            // nothing and is skipped.
            calls.erase(call);
            if (!is_question_tool(tool) || step.is_error) continue;
            Result<nlohmann::ordered_json> output = json::parse(step.text);
            if (!output || !output->is_object()) continue;
            // The tool's own reader decides whether the output is a question record; other objects
            // give no record and are passed over.
            auto record = capabilities::tools::request_user_input::persist_pending_question(nlohmann::json(*output));
            // Records come in log order, so once eight entries are held the later ones are
            // dropped. Testing closed ids here keeps settled questions from using up those places,
            // and testing for a present id keeps the existing entry.
            if (!record || registry.pending.size() >= kGoalQuestionLimit || closed.contains(record->id) ||
                registry.pending.contains(record->id))
                continue;
            registry.pending.emplace(record->id, from_record(*record));
        }
    }
    // New entries were already checked against the closed ids, so this removes those that were in
    // the registry before the rebuild.
    std::erase_if(registry.pending, [&](const auto& entry) { return closed.contains(entry.first); });
}

bool rebuild(RuntimeState& state) {
    std::shared_ptr<harness::Agent> agent = main_agent(state);
    if (!agent || !agent->session()) return false;
    rebuild_from_events(state.goal_questions, harness::session::log_events(*agent->session()));
    return true;
}

void take_up(RuntimeState& state) {
    // Without an agent and session nothing is shown, even if the registry still holds entries.
    if (!rebuild(state)) return;
    // The entries `pending_entries` lists, with their arguments as JSON.
    for (const auto& [id, question] : state.goal_questions.pending) {
        // An answer to this one is already being delivered, and showing it again would invite a
        // second.
        if (question.answered != 0) continue;
        emit(state, live::UserInputRequest{std::string(kQuestionKind),
                                           std::make_shared<const config::OrderedJsonValue>(
                                               mark_goal_question_arguments(question.arguments)),
                                           id, nullptr});
    }
}

config::OrderedJsonValue mark_goal_question_arguments(const config::OrderedJsonValue& arguments) {
    // Marks a copy; the arguments kept in the registry are not changed by showing them.
    nlohmann::ordered_json marked = arguments.get();
    if (marked.is_object()) marked["goal_question_pending"] = true;
    return config::OrderedJsonValue(std::move(marked));
}

config::OrderedJsonValue mark_goal_question_call(const kernel::ToolCall& call) {
    Result<nlohmann::ordered_json> parsed = json::parse(call.arguments);
    // Arguments that are not valid JSON are passed on as a JSON string holding the raw text, so
    // the front end still gets what the model wrote.
    if (!parsed) return config::OrderedJsonValue(nlohmann::ordered_json(call.arguments));
    return mark_goal_question_arguments(config::OrderedJsonValue(std::move(*parsed)));
}

std::vector<kernel::ToolCall> pending_entries(const GoalQuestionRegistry& registry) {
    std::vector<kernel::ToolCall> entries;
    for (const auto& [id, question] : registry.pending) {
        if (question.answered != 0) continue;
        entries.push_back(kernel::ToolCall{goal_questions_detail::decimal(id), "request_user_input",
                                           json::dump_compact(mark_goal_question_arguments(question.arguments).get())});
    }
    return entries;
}

void withdraw_unpending(const QuestionMessageSink* sink, std::set<std::uint64_t>& announced,
                        const GoalQuestionRegistry& registry, bool turn_current) {
    // Both a null pointer and an empty function mean there is no listener. With announced {2, 4,
    // 7} and only 4 pending, the sink gets 2, then 7, then the empty message if the turn is
    // current.
    if (sink && *sink) {
        for (std::uint64_t id : announced)
            if (!registry.pending.contains(id)) (*sink)(id);
        if (turn_current) (*sink)(std::nullopt);
    }
    announced.clear();
}

// The pointer refers to the entry inside the map. Adding other entries leaves it valid, but
// erasing this one does not, so don't hold it across a close or a settled answer.
const GoalQuestion* find(const GoalQuestionRegistry& registry, std::uint64_t id) {
    auto found = registry.pending.find(id);
    return found == registry.pending.end() ? nullptr : &found->second;
}

std::vector<std::shared_ptr<const GoalQuestion>> list(const GoalQuestionRegistry& registry) {
    std::vector<std::shared_ptr<const GoalQuestion>> copies;
    copies.reserve(registry.pending.size());
    // These are snapshots: a later change of the answered flag does not show in them.
    for (const auto& [id, question] : registry.pending) copies.push_back(std::make_shared<const GoalQuestion>(question));
    return copies;
}

// Searches in id order, so the lowest id wins if two entries carry the same call id. Entries whose
// arguments are not an object are passed over.
std::optional<std::uint64_t> asked_by_call(const GoalQuestionRegistry& registry, std::string_view call_id) {
    for (const auto& [id, question] : registry.pending) {
        const nlohmann::ordered_json& arguments = question.arguments.get();
        if (!arguments.is_object()) continue;
        auto asked = arguments.find("question_call_id");
        if (asked != arguments.end() && asked->is_string() && asked->get_ref<const std::string&>() == call_id) return id;
    }
    return std::nullopt;
}

// Follows a single step: with aliases 9 to 5 and 5 to 2, id 9 gives 5.
std::uint64_t resolve_alias(const GoalQuestionRegistry& registry, std::uint64_t id) {
    auto alias = registry.aliases.find(id);
    return alias == registry.aliases.end() ? id : alias->second;
}

bool goal_in_progress(const RuntimeState& state) { return state.goal && state.goal->active; }

bool only_goal_questions_open(const RuntimeState& state) {
    // With no open requests at all this is true.
    return std::all_of(state.open_requests.begin(), state.open_requests.end(),
                       [&](const auto& open) { return state.goal_questions.pending.contains(open.first); });
}

void close(RuntimeState& state) {
    GoalQuestionRegistry& store = state.goal_questions;
    if (store.pending.empty()) {
        // Aliases are dropped even when no question is left, so an old one cannot redirect an id
        // later.
        store.aliases.clear();
        return;
    }
    // The ids are gathered before the store is emptied, as the closing note must name them.
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const auto& entry : store.pending) ids.push_back(entry.first);
    // Without a session no note is written, but the questions are still closed in memory below.
    if (std::shared_ptr<harness::Agent> agent = main_agent(state); agent && agent->session()) {
        // `collect_note_ids` reads this key on the next rebuild; without the note the questions
        // would be pending again, since the results that asked them remain in the log.
        nlohmann::ordered_json note{{"goal_questions_closed", std::move(ids)},
                                    {"reason", std::string(kGoalQuestionsClosedReason)}};
        // Only the last record names the turn: a long session's log is not copied for it.
        const std::uint64_t last = harness::session::last_seq(*agent->session());
        // The zero test guards the unsigned subtraction, which would wrap to the largest value on
        // an empty log. With a last sequence of 120, only what follows 119 is read.
        const std::vector<kernel::session::EventRecord> tail =
            last == 0 ? std::vector<kernel::session::EventRecord>{} : harness::session::events_since(*agent->session(), last - 1);
        // With no record to name a turn, the note is filed under turn 0.
        const std::uint64_t turn = tail.empty() ? 0 : kernel::session::event_turn(tail.back().event);
        const plexus::Context& context = agent->context();
        (void)harness::session::commit(
            context.core(), context.realm(), *agent->session(),
            kernel::session::ev::Injected{turn, json::dump_compact(note),
                                          kernel::session::InjectionOrigin::simple(
                                              kernel::session::InjectionOrigin::Kind::Reminder)});
    }
    for (const auto& [id, question] : store.pending) {
        state.open_requests.erase(id);
        state.request_calls.erase(id);
        // A question whose answer is under way is not reported here. The person who answered hears
        // through `settle_answer_outcome`, which then no longer finds the question.
        if (question.answered == 0) emit(state, live::UserInputResolved{std::string(kQuestionKind), id});
    }
    store.pending.clear();
    store.aliases.clear();
}

}  // namespace goal_questions

}  // namespace quorvel::coding::runtime
