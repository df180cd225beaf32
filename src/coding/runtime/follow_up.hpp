// Follow-ups: the one prompt a person leaves to run once the current task has finished, in the same
// conversation or as a new session the host's scheduler starts. The command text, the new-session
// description and the records the runtime keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace quorvel::coding::runtime {

namespace follow_up {

// What a new-session follow-up runs with. Before validation `cwd` and `model` may be empty
// (none given); afterwards `cwd` is canonical, `model` is set and `execution_id` is filled.
struct NewSession {
    std::string prompt;
    std::optional<std::string> cwd;
    std::optional<std::string> model;
    std::string permission_mode = "plan";
    std::optional<std::string> context;
    std::string execution_id;
    bool operator==(const NewSession&) const = default;
};

}  // namespace follow_up

struct PendingFollowUp {
    std::optional<std::uint64_t> attached_turn;
    std::string prompt;
    std::optional<std::string> source_session;
    std::optional<follow_up::NewSession> new_session;
    std::uint64_t generation = 0;
};

namespace follow_up {

inline constexpr std::size_t kMaxPromptBytes = 16'384;
inline constexpr std::size_t kMaxContextBytes = 65'536;

inline constexpr std::string_view kUsage = "usage: /followup set <prompt> | new <JSON> | show | clear | history [id]";
inline constexpr std::string_view kOtherSession = "follow-up belongs to a different session";
inline constexpr std::string_view kNoHistory = "host does not support follow-up history";
inline constexpr std::string_view kPromptSize = "follow-up prompt must contain 1..16384 UTF-8 bytes";
inline constexpr std::string_view kModeRefused = "new-session follow-up mode must be plan or accept_edits";
inline constexpr std::string_view kContextSize =
    "explicit follow-up context exceeds 65536 UTF-8 bytes; nothing was truncated";
inline constexpr std::string_view kCwdNotUnicode = "follow-up cwd must be valid Unicode; refusing a lossy path";
inline constexpr std::string_view kCwdNotDirectory = "follow-up cwd must be an existing absolute directory";
inline constexpr std::string_view kNoModel = "follow-up requires a configured model selection";
inline constexpr std::string_view kNeedsSessionAndHost =
    "new-session follow-up requires a persistent source session and host dispatcher";
inline constexpr std::string_view kNotAvailable = "follow-up requires an available ordinary task; clear goal/loop first";

inline constexpr std::string_view kAutomaticPrefix = "[Automatic follow-up / 自动后续任务 — user preset]\n";
inline constexpr std::string_view kSkipped =
    "Follow-up skipped / 后续任务未执行：task did not finish normally, or still has pending work.";
inline constexpr std::string_view kCleared = "Follow-up cleared / 已撤销后续任务：new user input takes priority.";
inline constexpr std::string_view kOneShotTitle = "One-shot follow-up / 一次性后续任务";

struct History {
    std::optional<std::string> id;
    bool operator==(const History&) const = default;
};
struct Show {
    bool operator==(const Show&) const = default;
};
struct Clear {
    bool operator==(const Clear&) const = default;
};
struct New {
    std::string json;
    bool operator==(const New&) const = default;
};
struct Set {
    std::string prompt;
    bool operator==(const Set&) const = default;
};
struct Usage {
    bool operator==(const Usage&) const = default;
};
using Request = std::variant<History, Show, Clear, New, Set, Usage>;

// What the command text asks; words are matched case-sensitively.
Request read_command(std::string_view text);

// The description as written, field checks only (names, types, each once); the error is the
// reader's message.
Result<NewSession> read_new_session(std::string_view json_text);

// Trimmed not empty, and at most 16,384 bytes as written.
bool prompt_fits(std::string_view prompt);

// The automatic follow-up text the agent receives.
std::string automatic_text(std::string_view prompt);

}  // namespace follow_up

}  // namespace quorvel::coding::runtime
