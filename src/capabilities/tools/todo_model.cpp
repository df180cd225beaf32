// The todo list model: argument reading, plans, edits, placeholders, rendering and sources.
#include "capabilities/tools/todo_model.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::tools::todo {

namespace todo_model_detail {

constexpr std::string_view kExpectedShape =
    R"(Expected {"todos":[{"content":"…","status":"pending|in_progress|completed"}]}.)";

Error todo_message(std::string text) { return Error(ErrorKind::invalid_data, std::move(text)); }

Error invalid_arguments(const Error& reader) {
    return todo_message("todowrite: invalid arguments: " + reader.message() + ". " + std::string(kExpectedShape));
}

bool is_ascii_punct(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Working on whole characters lets placeholder_key strip both ends without cutting through a
// multi-byte one.
std::vector<char32_t> scalars_of(std::string_view text) {
    std::vector<char32_t> out;
    while (!text.empty()) {
        const utf8::Decoded d = utf8::decode(text);
        out.push_back(d.scalar);
        text.remove_prefix(d.length);
    }
    return out;
}

// The placeholder key of a task text: trimmed, stripped of edge punctuation, lower-cased and
// without blanks and the separators "#", "-", ".", "_".
std::string placeholder_key(std::string_view task) {
    std::vector<char32_t> s = scalars_of(quorvel::text::trim(task));
    auto edge = [](char32_t c) { return is_ascii_punct(c) || quorvel::text::is_unicode_space(c); };
    // Edges go first, then inner separators: "## Step-1." is cut to "Step-1" here and becomes
    // "step1" below.
    std::size_t begin = 0, end = s.size();
    while (begin < end && edge(s[begin])) ++begin;
    while (end > begin && edge(s[end - 1])) --end;
    std::string key;
    for (std::size_t i = begin; i < end; ++i) {
        char32_t c = s[i];
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (quorvel::text::is_unicode_space(c) || c == '#' || c == '-' || c == '.' || c == '_') continue;
        utf8::append(key, c);
    }
    return key;
}

// An empty text passes, which is how check_not_placeholder catches a bare "task" with no number
// after it.
bool all_ascii_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Gives null for a value that is not an object as well as for an absent key, so callers need no
// type test first. The pointer refers into `value` and must not outlive it.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(std::string(key));
    return it == value.end() ? nullptr : &*it;
}

// Zero passes too, so callers that need at least 1 test for it themselves. Negative numbers,
// floats such as 2.0 and numbers in strings give none.
std::optional<std::uint64_t> positive_integer(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace todo_model_detail

namespace tmd = todo_model_detail;

std::string_view status_text(TodoStatus status) {
    switch (status) {
        case TodoStatus::InProgress: return "in_progress";
        case TodoStatus::Completed: return "completed";
        case TodoStatus::Pending: break;
    }
    return "pending";
}

TodoStatus status_from_stored(std::string_view text) {
    if (text == "in_progress") return TodoStatus::InProgress;
    if (text == "completed") return TodoStatus::Completed;
    return TodoStatus::Pending;
}

bool is_todo_call_name(std::string_view name) { return name == "todowrite" || name == "todo"; }

Result<Json> parse_todo_args(std::string_view arguments) {
    auto parsed = tool_args::parse(arguments);
    if (!parsed) return tmd::invalid_arguments(parsed.error());
    Json value = std::move(*parsed);
    if (value.is_object()) {
        auto todos = value.find("todos");
        if (todos != value.end() && todos->is_string()) {
            // A model that sent the list as an encoded string is served as if it had sent the list.
            auto inner = tool_args::parse(todos->get_ref<const std::string&>());
            if (inner && inner->is_array()) *todos = std::move(*inner);
        }
    }
    return value;
}

bool is_incremental_action(const Json& arguments) {
    const Json* action = tmd::member(arguments, "action");
    if (!action || !action->is_string()) return false;
    const std::string& word = action->get_ref<const std::string&>();
    if (word != "add" && word != "update") return false;
    const Json* todos = tmd::member(arguments, "todos");
    return !todos || (todos->is_array() && todos->empty());
}

Result<TodoList> parse_todo_plan(std::string_view arguments) {
    Json value = QV_TRY(parse_todo_args(arguments));
    if (is_incremental_action(value)) return tmd::todo_message("todowrite: incremental action is not a full-list plan.");
    auto args = tool_args::RecordReader::open(value, "Args", {"todos"}, 1);
    if (!args) return tmd::invalid_arguments(args.error());
    const Json& todos = args->get("todos");
    if (!todos.is_array()) return tmd::invalid_arguments(tool_args::invalid_type(todos, "a sequence"));
    // All items are read for shape before any is judged by value, so a wrongly typed third item is
    // reported ahead of an empty `content` in the first.
    std::vector<std::pair<std::string, std::string>> raw;
    raw.reserve(todos.size());
    for (const Json& item : todos) {
        auto r = tool_args::RecordReader::open(item, "RawItem", {"content", "status"}, 2);
        if (!r) return tmd::invalid_arguments(r.error());
        auto content = r->string("content");
        if (!content) return tmd::invalid_arguments(content.error());
        auto status = r->string("status");
        if (!status) return tmd::invalid_arguments(status.error());
        raw.emplace_back(std::move(*content), std::move(*status));
    }
    TodoList list;
    list.reserve(raw.size());
    std::size_t in_progress = 0;
    for (auto& [content, status] : raw) {
        std::string_view trimmed = quorvel::text::trim(content);
        if (trimmed.empty()) return tmd::todo_message("todowrite: every task needs non-empty `content`.");
        TodoStatus parsed;
        // Only these three exact words are accepted in a plan; the wider vocabulary of
        // parse_status_word is for updates.
        if (status == "pending") parsed = TodoStatus::Pending;
        else if (status == "in_progress") parsed = TodoStatus::InProgress;
        else if (status == "completed") parsed = TodoStatus::Completed;
        else
            return tmd::todo_message("todowrite: `status` must be one of pending|in_progress|completed (got `" + status +
                                     "`).");
        if (parsed == TodoStatus::InProgress) ++in_progress;
        list.push_back(TodoItem{std::string(trimmed), parsed});
    }
    // Having no task in progress is fine, and so is an empty list; two or more in progress refuse
    // the whole plan.
    if (in_progress > 1) return tmd::todo_message("todowrite: keep exactly ONE task `in_progress` at a time.");
    return list;
}

// Accepts many spellings of the three statuses, after trimming and ASCII lower-casing, so " Done "
// matches "done". A null pointer or an unlisted word gives none instead of a default, which lets
// apply_todo_action skip the edit.
std::optional<TodoStatus> parse_status_word(const std::string* word) {
    if (!word) return std::nullopt;
    struct Word {
        std::string_view text;
        TodoStatus status;
    };
    // The array size must equal the number of entries: a spare slot would hold an empty text with
    // status Pending, and a blank status word would then match it.
    static constexpr std::array<Word, 27> kWords{{
        {"pending", TodoStatus::Pending},         {"todo", TodoStatus::Pending},
        {"open", TodoStatus::Pending},            {"waiting", TodoStatus::Pending},
        {"not started", TodoStatus::Pending},     {"not_started", TodoStatus::Pending},
        {"待办", TodoStatus::Pending},            {"未开始", TodoStatus::Pending},
        {"in_progress", TodoStatus::InProgress},  {"in-progress", TodoStatus::InProgress},
        {"in progress", TodoStatus::InProgress},  {"inprogress", TodoStatus::InProgress},
        {"doing", TodoStatus::InProgress},        {"started", TodoStatus::InProgress},
        {"active", TodoStatus::InProgress},       {"working", TodoStatus::InProgress},
        {"running", TodoStatus::InProgress},      {"进行中", TodoStatus::InProgress},
        {"开发中", TodoStatus::InProgress},       {"completed", TodoStatus::Completed},
        {"complete", TodoStatus::Completed},      {"done", TodoStatus::Completed},
        {"finished", TodoStatus::Completed},      {"closed", TodoStatus::Completed},
        {"resolved", TodoStatus::Completed},      {"已完成", TodoStatus::Completed},
        {"完成", TodoStatus::Completed},
    }};
    const std::string key = quorvel::text::ascii_lower(quorvel::text::trim(*word));
    for (const Word& w : kWords)
        if (w.text == key) return w.status;
    return std::nullopt;
}

void apply_todo_action(TodoList& list, std::string_view arguments) {
    auto parsed = tool_args::parse(arguments);
    if (!parsed) return;
    const Json* action = tmd::member(*parsed, "action");
    if (!action || !action->is_string()) return;
    const std::string& word = action->get_ref<const std::string&>();
    if (word == "add") {
        const Json* content = tmd::member(*parsed, "content");
        if (!content || !content->is_string()) return;
        std::string_view trimmed = quorvel::text::trim(content->get_ref<const std::string&>());
        if (trimmed.empty()) return;
        // A new task starts as pending whatever status the call names. It goes last, so the
        // numbers of the existing tasks stay valid for later updates.
        list.push_back(TodoItem{std::string(trimmed), TodoStatus::Pending});
    } else if (word == "update") {
        const Json* id = tmd::member(*parsed, "id");
        const Json* status = tmd::member(*parsed, "status");
        const std::optional<std::uint64_t> number = id ? tmd::positive_integer(*id) : std::nullopt;
        // Task numbers start at 1: with three tasks, 1 to 3 are accepted and 0 or 4 is ignored.
        // The zero test also keeps the index `*number - 1` below from wrapping around.
        if (!number || *number == 0 || *number > list.size()) return;
        const std::optional<TodoStatus> next =
            parse_status_word(status && status->is_string() ? &status->get_ref<const std::string&>() : nullptr);
        if (!next) return;
        // The running task is demoted before the new status is written; in the reverse order the
        // chosen task would be reset as well. With task 1 running, starting task 2 leaves 1
        // pending and 2 in progress.
        if (*next == TodoStatus::InProgress)
            for (TodoItem& item : list)
                if (item.status == TodoStatus::InProgress) item.status = TodoStatus::Pending;
        list[*number - 1].status = *next;
    }
}

// Refuses a task whose key is a listed prefix followed by digits or nothing, or is exactly one of
// the vague phrases. "Step 3" becomes "step3" and is refused, while "Step 3 tests" becomes
// "step3tests" and passes. parse_todo_plan does not run this test, so a caller that wants it has
// to call it for each task.
Result<void> check_not_placeholder(std::string_view task) {
    static constexpr std::array<std::string_view, 8> kPrefixes{"task", "step", "phase", "item",
                                                               "任务", "步骤", "阶段", "事项"};
    static constexpr std::array<std::string_view, 5> kVague{"处理功能", "实现功能", "开发功能", "编写代码", "修改代码"};
    const std::string key = tmd::placeholder_key(task);
    bool placeholder = false;
    for (std::string_view prefix : kPrefixes) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        // The match above proves that the key is at least as long as the prefix, so this substr
        // cannot throw.
        if (tmd::all_ascii_digits(std::string_view(key).substr(prefix.size()))) {
            placeholder = true;
            break;
        }
    }
    for (std::string_view vague : kVague) placeholder = placeholder || key == vague;
    if (!placeholder) return ok();
    return tmd::todo_message("todowrite: `" + std::string(task) +
                             "` is a placeholder, not an executable task. Name a concrete outcome (for example "
                             "`design session ownership boundaries` or `verify resume after provider failure`).");
}

std::string_view status_mark(TodoStatus status, bool unicode) {
    switch (status) {
        case TodoStatus::InProgress: return unicode ? "[•]" : "[~]";
        case TodoStatus::Completed: return unicode ? "[✓]" : "[x]";
        case TodoStatus::Pending: break;
    }
    return "[ ]";
}

std::string one_line(std::string_view content) {
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size();) {
        std::size_t skip = 0;
        // CR LF is tested before a lone CR; otherwise the pair would be written as two breaks.
        if (content.compare(i, 2, "\r\n") == 0) skip = 2;
        else if (content[i] == '\n' || content[i] == '\r') skip = 1;
        else if (content.compare(i, 2, "\xC2\x85") == 0) skip = 2;
        else if (content.compare(i, 3, "\xE2\x80\xA8") == 0 || content.compare(i, 3, "\xE2\x80\xA9") == 0) skip = 3;
        if (skip) {
            out += "\\n";
            i += skip;
        } else {
            // Copying byte by byte keeps multi-byte characters whole: each multi-byte break above
            // starts with a lead byte, so in valid UTF-8 it cannot match in the middle of another
            // character.
            out += content[i++];
        }
    }
    return out;
}

// Without `unicode`, a pending task "a" and a completed task "b" give "[ ] 1. a" and "[x] 2. b" on
// two lines, with no line feed after the last.
std::string render_todo_list(const TodoList& list, bool unicode) {
    if (list.empty()) return "(no tasks)";
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += '\n';
        out += status_mark(list[i].status, unicode);
        out += ' ';
        // The same numbering from 1 that apply_todo_action expects in `id`.
        out += std::to_string(i + 1);
        out += ". ";
        out += one_line(list[i].content);
    }
    return out;
}

// Checks form only: at most four distinct positive integers, returned in the order sent. An absent
// or null member means no sources and is not an error. Whether the numbers name usable messages is
// left to validate_sources_in.
Result<std::vector<std::uint64_t>> parse_source_seqs(const Json& arguments) {
    std::vector<std::uint64_t> out;
    const Json* seqs = tmd::member(arguments, "source_seqs");
    if (!seqs || seqs->is_null()) return out;
    if (!seqs->is_array()) return tmd::todo_message("source_seqs must be an array of user-message sequence numbers");
    if (seqs->size() > kMaxSources) return tmd::todo_message("at most 4 sources per plan");
    for (const Json& element : *seqs) {
        const std::optional<std::uint64_t> seq = tmd::positive_integer(element);
        if (!seq || *seq == 0) return tmd::todo_message("source_seqs must contain positive integers");
        // The size limit above keeps this list at four or fewer, so a linear search is enough.
        for (std::uint64_t earlier : out)
            if (earlier == *seq) return tmd::todo_message("duplicate source sequence");
        out.push_back(*seq);
    }
    return out;
}

// The bound is exclusive: with a bound of 7, message 6 may qualify and message 7 may not. Undone
// turns are not detected here, so callers must pass only records at live positions.
bool is_source_candidate(const EventRecord& record, std::uint64_t bound) {
    const auto* user = std::get_if<kernel::session::ev::UserMessage>(&record.event);
    return user && record.seq < bound && !quorvel::text::is_blank(user->text);
}

std::optional<SourceInfo> next_source_candidate(const EventRecord& record, std::uint64_t bound) {
    if (!is_source_candidate(record, bound)) return std::nullopt;
    const auto& user = std::get<kernel::session::ev::UserMessage>(record.event);
    // The character count covers the whole message while the preview stops at 180, so a larger
    // count tells that the preview was cut.
    return SourceInfo{record.seq, user.turn, record.at, utf8::scalar_count(user.text),
                      std::string(utf8::truncate_scalars(user.text, kPreviewChars))};
}

// The records are read in place: a copy of a long log costs more than the whole walk.
std::vector<SourceInfo> source_candidates(const std::vector<EventRecord>& records, std::uint64_t bound) {
    std::vector<SourceInfo> out;
    for (std::size_t i : kernel::message::live_record_positions(records))
        if (auto info = next_source_candidate(records[i], bound)) out.push_back(std::move(*info));
    return out;
}

std::set<std::uint64_t> candidate_seqs_at(const std::vector<EventRecord>& records,
                                          const std::vector<std::size_t>& live_positions) {
    // Collected with the largest bound so that one set can serve several plans;
    // validate_sources_in applies each plan's own bound.
    std::set<std::uint64_t> out;
    for (std::size_t i : live_positions)
        if (is_source_candidate(records[i], UINT64_MAX)) out.insert(records[i].seq);
    return out;
}

std::set<std::uint64_t> candidate_seqs(const std::vector<EventRecord>& records) {
    return candidate_seqs_at(records, kernel::message::live_record_positions(records));
}

// The bound is tested as well as membership because the set may hold messages newer than the plan.
// With candidates 3 and 9 and a bound of 7, source 3 passes and 9 is refused. One bad source
// refuses them all, with the same message for each cause.
Result<void> validate_sources_in(const std::set<std::uint64_t>& candidates, std::uint64_t bound,
                                 const std::vector<std::uint64_t>& sources) {
    for (std::uint64_t seq : sources)
        if (seq >= bound || !candidates.count(seq)) return tmd::todo_message(std::string(kSourceRejected));
    return ok();
}

Result<void> validate_sources(const std::vector<EventRecord>& records, std::uint64_t bound,
                              const std::vector<std::uint64_t>& sources) {
    // A plan without sources skips the walk over the log.
    if (sources.empty()) return ok();
    return validate_sources_in(candidate_seqs(records), bound, sources);
}

}  // namespace quorvel::capabilities::tools::todo
