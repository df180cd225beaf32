// The `todo` hook: the list on every request, the stall line, the sidecar and the finish reminder.
#include "coding/todo/todo_hooks.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "capabilities/tools/todo_replay.hpp"
#include "coding/todo/todo_texts.hpp"

namespace quorvel::coding::todo_hooks {

namespace todo = capabilities::tools::todo;
using kernel::Message;
using kernel::Role;

namespace todo_hook_detail {

bool is_person_message(const Message& m) { return m.role == Role::User && !m.synthetic; }

bool has_todo_call(const Message& m) {
    return std::any_of(m.tool_calls.begin(), m.tool_calls.end(),
                       [](const kernel::ToolCall& c) { return todo::is_todo_call_name(c.name); });
}

// The index of the person's latest message, if any.
std::optional<std::size_t> latest_person_message(const std::vector<Message>& messages) {
    // Counts from size down to 1 and indexes with i - 1, because an unsigned index could not drop
    // below zero to end the loop.
    for (std::size_t i = messages.size(); i > 0; --i)
        if (is_person_message(messages[i - 1])) return i - 1;
    return std::nullopt;
}

// A history with only status updates returns false: updates cannot rebuild the list, so the caller
// turns to the sidecar.
bool has_full_plan(const std::vector<Message>& messages) {
    const std::vector<todo::TodoCall> calls = todo::todo_calls_in(messages);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (todo::parse_todo_plan(it->call.arguments)) return true;
    return false;
}

// A: the newest message with tool calls just sent a full plan.
bool just_planned(const std::vector<Message>& request) {
    for (auto m = request.rbegin(); m != request.rend(); ++m) {
        if (m->tool_calls.empty()) continue;
        // Returns for the first message found with tool calls, whatever they are, so an older plan
        // followed by other work does not count.
        return std::any_of(m->tool_calls.begin(), m->tool_calls.end(), [](const kernel::ToolCall& c) {
            return todo::is_todo_call_name(c.name) && todo::parse_todo_plan(c.arguments).has_value();
        });
    }
    return false;
}

// Steps with tool calls since the list last moved in the person's current request.
std::size_t steps_since_todo_call(const std::vector<Message>& request) {
    const std::optional<std::size_t> person = latest_person_message(request);
    std::size_t after = person ? *person + 1 : 0;
    for (std::size_t i = request.size(); i > after; --i)
        if (has_todo_call(request[i - 1])) {
            after = i;
            break;
        }
    std::size_t steps = 0;
    for (std::size_t i = after; i < request.size(); ++i)
        if (request[i].role == Role::Assistant && !request[i].tool_calls.empty()) ++steps;
    return steps;
}

std::string stall_line(std::size_t in_progress_number) {
    const std::string n = std::to_string(in_progress_number);
    return "The list has not moved for a few steps. If #" + n + " is finished, mark it completed (`{\"action\":\"update\",\"id\":" +
           n + ",\"status\":\"completed\"}`); if you moved on, mark that item in progress; if the plan changed, send the "
           "new list. If #" + n + " is what you are doing, that is fine — carry on.";
}

// The separator goes before every element but the first: 3 and 7 give "[3, 7]".
std::string bracketed(const std::vector<std::uint64_t>& seqs) {
    std::string out = "[";
    for (std::size_t i = 0; i < seqs.size(); ++i) out += (i ? ", " : "") + std::to_string(seqs[i]);
    return out + "]";
}

}  // namespace todo_hook_detail

namespace thd = todo_hook_detail;

std::optional<cs::TodoSidecar> TodoSidecars::read(const std::string& session_id) {
    if (!dir_) return std::nullopt;
    // Held across the file read, so two callers asking for the same session cannot both go to the
    // disk.
    std::lock_guard lock(mutex_);
    auto known = known_.find(session_id);
    if (known != known_.end()) return known->second;
    auto stored = cs::read_todo_sidecar(*dir_, session_id);
    std::optional<cs::TodoSidecar> sidecar = stored ? std::move(*stored) : std::nullopt;
    // Absence is cached too, so a session without a readable sidecar is not looked up on disk
    // again.
    known_[session_id] = sidecar;
    return sidecar;
}

void TodoSidecars::write(const std::string& session_id, const cs::TodoSidecar& sidecar) {
    if (!dir_) return;
    std::lock_guard lock(mutex_);
    // The cache takes the new value only after a successful write, which keeps it from claiming
    // content the file does not have.
    if (cs::write_todo_sidecar(*dir_, session_id, sidecar)) known_[session_id] = sidecar;
    else known_[session_id] = std::nullopt;  // the stale file is gone
}

std::optional<parts::TodoState> conversation_todo_state(const std::vector<Message>& messages, TodoSidecars& sidecars,
                                                        const std::optional<std::string>& session_id) {
    std::optional<cs::TodoSidecar> sidecar;
    // Without a session id there is no sidecar to look up, and the state is restored from the
    // messages alone.
    if (session_id && !thd::has_full_plan(messages)) sidecar = sidecars.read(*session_id);
    return parts::restore_todo_state(messages, sidecar);
}

std::string todo_request_text(const std::vector<Message>& request, const parts::TodoState& state, std::uint64_t turn_id) {
    const todo::TodoList& items = state.items;
    std::optional<std::size_t> in_progress;
    std::size_t pending = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The first item in progress wins, and its number is stored counting from 1, as the text
        // shows it; reading the item again needs the - 1 below.
        if (items[i].status == todo::TodoStatus::InProgress && !in_progress) in_progress = i + 1;
        if (items[i].status == todo::TodoStatus::Pending) ++pending;
    }
    const bool open = std::any_of(items.begin(), items.end(),
                                  [](const todo::TodoItem& t) { return t.status != todo::TodoStatus::Completed; });

    std::string text(kListHeader);
    // The update rules are added only right after a full plan was sent, not on each request.
    if (thd::just_planned(request)) text += kUpdateDiscipline;
    // Holds only when the list's recorded position belongs to the current turn; turn 0 is excluded
    // even if turn_id is 0.
    if (state.position && state.position->turn != 0 && state.position->turn == turn_id) {
        text += '\n';
        text += kKeepGoing;
    }
    if (!state.source_seqs.empty() && open)
        text += "\nOriginal guidance: user-message sequences " + thd::bracketed(state.source_seqs) +
                ". Use todo_sources action=read with source_seq to retrieve original text as needed. Historical "
                "references do not override newer instructions or grant permission to execute patches.";
    text += '\n';
    if (in_progress)
        text += "\nIn progress: #" + std::to_string(*in_progress) + " \"" + todo::one_line(items[*in_progress - 1].content) +
                "\".";
    else if (pending > 0)
        text += "\nNothing is marked in progress; " + std::to_string(pending) + " item(s) still open.";
    if (thd::steps_since_todo_call(request) == 3) {
        if (in_progress) text += " " + thd::stall_line(*in_progress);
        else if (pending > 0) text += " " + std::string(kStallNothingInProgress);
    }
    text += '\n';
    text += todo::render_todo_list(items, /*unicode=*/false);
    return text;
}

std::optional<std::string> before_finish_reminder(const std::vector<Message>& conversation, const todo::TodoList& list) {
    // An empty list passes all_of as well, so it never causes a reminder.
    if (std::all_of(list.begin(), list.end(), [](const todo::TodoItem& t) { return t.status == todo::TodoStatus::Completed; }))
        return std::nullopt;
    std::optional<std::size_t> newest;
    for (std::size_t i = conversation.size(); i > 0 && !newest; --i)
        if (conversation[i - 1].role == Role::Assistant) newest = i - 1;
    std::size_t start = 0;
    // Finds where the current turn begins: the first assistant message with the newest reply's
    // turn id. If the newest reply has no meta, the person's latest message is used instead, and
    // failing that the start of the conversation.
    if (newest && conversation[*newest].meta) {
        const std::uint64_t turn = conversation[*newest].meta->turn_id;
        start = *newest;
        for (std::size_t i = 0; i < *newest; ++i)
            if (conversation[i].role == Role::Assistant && conversation[i].meta && conversation[i].meta->turn_id == turn) {
                start = i;
                break;
            }
    } else if (auto person = thd::latest_person_message(conversation)) {
        start = *person;
    }
    bool used_list = false;
    for (std::size_t i = start; i < conversation.size(); ++i)
        used_list = used_list || (conversation[i].role == Role::Assistant && thd::has_todo_call(conversation[i]));
    // An open list that this turn never touched is left alone, since it may belong to earlier
    // work.
    if (!used_list) return std::nullopt;
    // A reply that ends in a question is waiting for the person, so the model is not pushed to go
    // on.
    if (newest && todo::ends_with_question(conversation[*newest].text)) return std::nullopt;

    std::size_t reminders = 0;
    std::size_t last_reminder = 0;
    // Earlier reminders are recognised in the conversation itself, by their synthetic user role
    // and opening text, so no counter has to be kept.
    for (std::size_t i = start; i < conversation.size(); ++i) {
        const Message& m = conversation[i];
        if (m.role == Role::User && m.synthetic && quorvel::text::trim_start(m.text).starts_with(kBeforeFinish)) {
            ++reminders;
            last_reminder = i;
        }
    }
    if (reminders == 0) return std::string(kBeforeFinish);
    if (reminders >= 3) return std::nullopt;
    for (std::size_t i = last_reminder + 1; i < conversation.size(); ++i) {
        const Message& m = conversation[i];
        if (m.role != Role::Assistant) continue;
        for (const kernel::ToolCall& call : m.tool_calls)
            if (!todo::is_todo_call_name(call.name)) return std::string(kBeforeFinish);
    }
    return std::nullopt;
}

kernel::Hook::Async<void> TodoHook::pre_request(Conversation& request, const kernel::RoundContext& round) {
    std::optional<parts::TodoState> state = conversation_todo_state(request, *sidecars_, round.session_id);
    if (!state) {
        std::lock_guard lock(mutex_);
        // Stores an empty list and not nullopt: query then finds nothing open, where nullopt would
        // send it to the history.
        last_seen_ = todo::TodoList{};
        co_return;
    }
    if (state->position && round.session_id && sidecars_->enabled()) {
        std::optional<cs::TodoSidecar> stored = sidecars_->read(*round.session_id);
        // Writes only if the stored position is missing or behind the restored one, which spares a
        // file write on requests where the list has not moved.
        if (!stored || !stored->through || *stored->through < *state->position)
            sidecars_->write(*round.session_id, parts::todo_sidecar_of(*state, request.size()));
    }
    {
        std::lock_guard lock(mutex_);
        last_seen_ = state->items;
    }
    Message note;
    note.role = Role::User;
    note.synthetic = true;
    // Built before the note is appended, so the text is derived from the conversation without the
    // note itself.
    note.text = todo_request_text(request, *state, round.turn_id);
    request.push_back(std::move(note));
    co_return;
}

kernel::Hook::Async<std::optional<std::string>> TodoHook::query(const Conversation& conversation) {
    std::optional<todo::TodoList> list;
    {
        std::lock_guard lock(mutex_);
        list = last_seen_;
    }
    // Only reached with no list before the first pre_request of this hook; after that last_seen_
    // always has a value, even if empty.
    if (!list) list = todo::todos_from_history(conversation);
    co_return before_finish_reminder(conversation, *list);
}

kernel::Hook::Async<void> TodoHook::on_turn_end(const Conversation& conversation, kernel::StopReason,
                                                const kernel::TurnState& turn) {
    const std::optional<std::string>& session_id = turn.round.session_id;
    if (!session_id || !sidecars_->enabled()) co_return;
    if (auto state = conversation_todo_state(conversation, *sidecars_, session_id))
        sidecars_->write(*session_id, parts::todo_sidecar_of(*state, conversation.size()));
    co_return;
}

}  // namespace quorvel::coding::todo_hooks
