// Rendering the resumed session's todo note.
#include "coding/parts/todo_resume_note.hpp"

#include "base/utf8.hpp"
#include "coding/parts/todo_state.hpp"

namespace quorvel::coding::parts {

namespace todo_resume_note_detail {

namespace todo = capabilities::tools::todo;

constexpr std::size_t kShownOpenItems = 4;
constexpr std::size_t kShownItemChars = 80;

std::size_t count_by_status(const todo::TodoList& items, todo::TodoStatus status) {
    std::size_t n = 0;
    for (const todo::TodoItem& item : items) n += item.status == status ? 1 : 0;
    return n;
}

// Without C0 and C1 control characters, cut after 80 of the characters left.
std::string item_line_text(std::string_view content) {
    std::string out;
    std::size_t kept = 0;
    // The limit counts characters kept, not bytes or characters read: dropped control characters
    // do not use it up, and the cut never splits a multi-byte character.
    for (std::string_view rest = content; !rest.empty() && kept < kShownItemChars;) {
        const utf8::Decoded step = utf8::decode(rest);
        rest.remove_prefix(step.length);
        // Line breaks go too, without a replacement, so an item cannot spread over several lines
        // of the note: "a", newline, "b" becomes "ab".
        if (step.scalar <= 0x1F || (step.scalar >= 0x7F && step.scalar <= 0x9F)) continue;
        utf8::append(out, step.scalar);
        ++kept;
    }
    return out;
}

std::string render_note(const todo::TodoList& items) {
    const std::size_t in_progress = count_by_status(items, todo::TodoStatus::InProgress);
    const std::size_t pending = count_by_status(items, todo::TodoStatus::Pending);
    std::string note = "任务清单（上次记录）：已完成 " +
                       std::to_string(count_by_status(items, todo::TodoStatus::Completed)) + "，进行中 " +
                       std::to_string(in_progress) + "，待办 " + std::to_string(pending) + "。";
    std::size_t shown = 0;
    // One pass per status puts the items in progress ahead of the pending ones, while each group
    // keeps its list order. With three of each, all three in progress and the first pending one
    // are shown.
    for (const todo::TodoStatus status : {todo::TodoStatus::InProgress, todo::TodoStatus::Pending}) {
        for (const todo::TodoItem& item : items) {
            if (item.status != status || shown == kShownOpenItems) continue;
            note += std::string("\n- ") + (status == todo::TodoStatus::InProgress ? "进行中" : "待办") + "：" +
                    item_line_text(item.content);
            ++shown;
        }
    }
    const std::size_t open = in_progress + pending;
    // Three in progress and three pending make six open items, so the closing line reports 6 - 4 =
    // 2 left out.
    if (open > kShownOpenItems) note += "\n另有 " + std::to_string(open - kShownOpenItems) + " 项未完成任务未展开。";
    return note;
}

}  // namespace todo_resume_note_detail

std::optional<std::string> todo_resume_note(const std::vector<kernel::Message>& history,
                                            const std::filesystem::path& store_dir, std::string_view session_id) {
    namespace todo = capabilities::tools::todo;
    bool has_plan = false;
    for (const todo::TodoCall& call : todo::todo_calls_in(history))
        has_plan = has_plan || todo::parse_todo_plan(call.call.arguments).has_value();
    // With a full plan in the history the sidecar is never needed.
    std::optional<capabilities::session::TodoSidecar> stored;
    if (!has_plan) {
        auto sidecar = capabilities::session::read_todo_sidecar(store_dir, session_id);
        // A failed read must not look like a session without a list, which returns nothing further
        // down.
        if (!sidecar) return std::string(kTodoListUnavailableNote);
        stored = std::move(*sidecar);
    }
    const auto state = restore_todo_state(history, stored);
    // An empty list is still a state: it is rendered with zero counts, not left out.
    if (!state) return std::nullopt;
    return todo_resume_note_detail::render_note(state->items);
}

}  // namespace quorvel::coding::parts
