// The todo list model: items and statuses, reading todowrite arguments, edits, the placeholder
// test, rendering, and the user messages a plan may name as its sources.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::capabilities::tools::todo {

using Json = nlohmann::ordered_json;
using kernel::session::EventRecord;

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };

struct TodoItem {
    std::string content;
    TodoStatus status = TodoStatus::Pending;
    bool operator==(const TodoItem&) const = default;
};

using TodoList = std::vector<TodoItem>;

// "pending", "in_progress", "completed".
std::string_view status_text(TodoStatus status);
// The stored form: "in_progress" and "completed" as such, every other text pending.
TodoStatus status_from_stored(std::string_view text);

// True for the two tool names whose calls edit the list: "todowrite" and "todo".
bool is_todo_call_name(std::string_view name);

// Errors below carry the model-facing message as their message.
Result<Json> parse_todo_args(std::string_view arguments);
bool is_incremental_action(const Json& arguments);
Result<TodoList> parse_todo_plan(std::string_view arguments);
std::optional<TodoStatus> parse_status_word(const std::string* word);
// An edit that is not valid leaves the list as it was.
void apply_todo_action(TodoList& list, std::string_view arguments);
Result<void> check_not_placeholder(std::string_view task);
std::string_view status_mark(TodoStatus status, bool unicode);
// A task's text on one line: each line break inside it (CR LF, LF, CR, NEL, LS, PS) is written as
// the two characters "\n", so a task cannot pass off text of its own as further list lines.
std::string one_line(std::string_view content);
// One line per task, its content through `one_line`.
std::string render_todo_list(const TodoList& list, bool unicode);

inline constexpr std::size_t kMaxSources = 4;
Result<std::vector<std::uint64_t>> parse_source_seqs(const Json& arguments);

// One user message a plan may name.
struct SourceInfo {
    std::uint64_t seq = 0;
    std::uint64_t turn = 0;
    std::uint64_t at = 0;
    std::uint64_t chars = 0;
    std::string preview;  // the first 180 characters, uncut otherwise
    bool operator==(const SourceInfo&) const = default;
};

inline constexpr std::size_t kPreviewChars = 180;
inline constexpr std::string_view kSourceRejected =
    "source is missing, rewound, not an original user message, or newer than this plan";

// The test applied to each record that survives the undone-turn filter: a user message older
// than `bound` whose text is not blank.
std::optional<SourceInfo> next_source_candidate(const EventRecord& record, std::uint64_t bound);
// The same test without building the preview.
bool is_source_candidate(const EventRecord& record, std::uint64_t bound);
std::vector<SourceInfo> source_candidates(const std::vector<EventRecord>& records, std::uint64_t bound);
// Sequence numbers of every candidate with no bound; `validate_sources_in` checks against it.
std::set<std::uint64_t> candidate_seqs(const std::vector<EventRecord>& records);
// The same over the positions of the records that survive undone turns (live_record_positions),
// for a caller that has them already.
std::set<std::uint64_t> candidate_seqs_at(const std::vector<EventRecord>& records,
                                          const std::vector<std::size_t>& live_positions);
Result<void> validate_sources_in(const std::set<std::uint64_t>& candidates, std::uint64_t bound,
                                 const std::vector<std::uint64_t>& sources);
Result<void> validate_sources(const std::vector<EventRecord>& records, std::uint64_t bound,
                              const std::vector<std::uint64_t>& sources);

}  // namespace quorvel::capabilities::tools::todo
