// The configuration records of the harness rows: fields in reading order, with their defaults.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "plexus/config_record.hpp"

namespace quorvel::plexus {

using row_config::JsonHandle;

// Holds the configuration of each kind of row as a plain struct whose member initializers are the
// defaults. A record's static fields function hands a visitor every key with the matching member
// pointer, so the same list serves whatever visitor type is passed in. Keys go through a plain
// call, or through required when the record has no usable default. Records can nest, as the replay
// script does, and the visitor then has to handle lists of records. A member left out of fields is
// unknown to every visitor, so the two must change together.
struct ProductDirsRow {
    std::optional<std::string> user;
    std::optional<std::string> project_dir_name;
    std::optional<std::string> home_dir_name;

    static constexpr std::string_view kName = "ProductDirsRow";
    // The visitor gets member pointers, not values, so no record object is needed to list the
    // keys. It is taken by non-const reference and may therefore gather state from one call to the
    // next.
    template <class F>
    static void fields(F& f) {
        f("user", &ProductDirsRow::user);
        f("project_dir_name", &ProductDirsRow::project_dir_name);
        f("home_dir_name", &ProductDirsRow::home_dir_name);
    }
};

// The optional paths keep "not given" apart from an empty string, whereas an absent dirs list and
// an explicitly empty one look the same in the record.
struct SkillsRow {
    std::vector<std::string> dirs;
    bool auto_load = true;
    std::optional<std::string> project_root;
    std::optional<std::string> home;

    static constexpr std::string_view kName = "SkillsRow";
    template <class F>
    static void fields(F& f) {
        f("dirs", &SkillsRow::dirs);
        f("auto_load", &SkillsRow::auto_load);
        f("project_root", &SkillsRow::project_root);
        f("home", &SkillsRow::home);
    }
};

// The two limits are separate and count different things: eight words of ten ASCII letters with
// seven spaces make 87 bytes, which meets the word limit but exceeds the byte limit of 80.
struct TitleRow {
    std::uint64_t max_words = 8;
    std::uint64_t max_bytes = 80;

    static constexpr std::string_view kName = "TitleRow";
    template <class F>
    static void fields(F& f) {
        f("max_words", &TitleRow::max_words);
        f("max_bytes", &TitleRow::max_bytes);
    }
};

// Repeats the word and byte defaults of TitleRow as its own literals, so changing them there does
// not change them here.
struct ModelTitleRow {
    std::uint64_t max_words = 8;
    std::uint64_t max_bytes = 80;
    // Without a value this stays distinct from an explicit 0, which the plain integers beside it
    // cannot express.
    std::optional<std::uint32_t> max_tokens;
    std::uint64_t timeout_secs = 15;

    static constexpr std::string_view kName = "ModelTitleRow";
    template <class F>
    static void fields(F& f) {
        f("max_words", &ModelTitleRow::max_words);
        f("max_bytes", &ModelTitleRow::max_bytes);
        f("max_tokens", &ModelTitleRow::max_tokens);
        f("timeout_secs", &ModelTitleRow::timeout_secs);
    }
};

// `todo-reminder`.
struct TodoReminderRow {
    std::uint32_t after_steps = 3;

    // Several records use this same name, so kName cannot serve as a unique key for a record type.
    static constexpr std::string_view kName = "Row";
    template <class F>
    static void fields(F& f) {
        f("after_steps", &TodoReminderRow::after_steps);
    }
};

// Both paths are unset by default, and the record supplies no fallback; code that uses it must
// choose one.
struct InstructionsRow {
    std::optional<std::string> project_root;
    std::optional<std::string> home;

    static constexpr std::string_view kName = "InstructionsRow";
    template <class F>
    static void fields(F& f) {
        f("project_root", &InstructionsRow::project_root);
        f("home", &InstructionsRow::home);
    }
};

struct EffortRow {
    // Kept as free text, unlike ApprovalMode: the record itself accepts any spelling, so a level
    // has to be checked where it is used.
    std::optional<std::string> level;

    static constexpr std::string_view kName = "EffortRow";
    template <class F>
    static void fields(F& f) {
        f("level", &EffortRow::level);
    }
};

struct ReplRow {
    bool banner = true;
    // The prompt is two characters, the angle mark and a space, but four bytes in UTF-8, so size()
    // is not its width on screen.
    std::string prompt = "\u203a ";

    static constexpr std::string_view kName = "ReplRow";
    template <class F>
    static void fields(F& f) {
        f("banner", &ReplRow::banner);
        f("prompt", &ReplRow::prompt);
    }
};

// Names a model and how to reach it. Only the model is mandatory; the optional members leave the
// choice of a fallback to the code that reads the record.
struct UtilityRow {
    std::string model;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key_env;
    std::optional<std::uint32_t> context_window;
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    bool supports_reasoning_effort = true;

    static constexpr std::string_view kName = "UtilityRow";
    template <class F>
    static void fields(F& f) {
        // Marked as required because the member's own default is an empty string, which names no
        // model.
        f.required("model", &UtilityRow::model);
        f("base_url", &UtilityRow::base_url);
        f("api_key_env", &UtilityRow::api_key_env);
        f("context_window", &UtilityRow::context_window);
        f("thinking_type", &UtilityRow::thinking_type);
        f("thinking_keep", &UtilityRow::thinking_keep);
        f("supports_reasoning_effort", &UtilityRow::supports_reasoning_effort);
    }
};

// Has the same keys as UtilityRow plus supports_vision, but here the model may be left out, so
// readers must handle a missing one.
struct OpenAiCompatRow {
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    std::optional<std::string> api_key_env;
    std::optional<std::uint32_t> context_window;
    // Three states are possible: unset, true and false. The plain bool supports_reasoning_effort
    // has two, so an omitted key there looks the same as an explicit true.
    std::optional<bool> supports_vision;
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    bool supports_reasoning_effort = true;

    static constexpr std::string_view kName = "OpenAiCompatRow";
    template <class F>
    static void fields(F& f) {
        f("base_url", &OpenAiCompatRow::base_url);
        f("model", &OpenAiCompatRow::model);
        f("api_key_env", &OpenAiCompatRow::api_key_env);
        f("context_window", &OpenAiCompatRow::context_window);
        f("supports_vision", &OpenAiCompatRow::supports_vision);
        f("thinking_type", &OpenAiCompatRow::thinking_type);
        f("thinking_keep", &OpenAiCompatRow::thinking_keep);
        f("supports_reasoning_effort", &OpenAiCompatRow::supports_reasoning_effort);
    }
};

// Either member can be given without the other, and the record sets no precedence between them.
struct ConfigRow {
    std::optional<std::string> model;
    std::optional<std::string> path;

    static constexpr std::string_view kName = "ConfigRow";
    template <class F>
    static void fields(F& f) {
        f("model", &ConfigRow::model);
        f("path", &ConfigRow::path);
    }
};

// The scripted model of the replay rows: one call of a step.
struct ReplayCall {
    std::string name;
    JsonHandle args;  // null when absent

    static constexpr std::string_view kName = "ReplayCall";
    template <class F>
    static void fields(F& f) {
        // A call without a name cannot be matched to a tool, while args may be absent and is then
        // a null handle that must be tested before use.
        f.required("name", &ReplayCall::name);
        f("args", &ReplayCall::args);
    }
};

// Text, calls and failure are independent members, so a step may carry several at once. An unset
// fail differs from a failure with empty text.
struct ReplayStep {
    std::string text;
    std::vector<ReplayCall> calls;
    std::optional<std::string> fail;

    static constexpr std::string_view kName = "ReplayStep";
    template <class F>
    static void fields(F& f) {
        f("text", &ReplayStep::text);
        f("calls", &ReplayStep::calls);
        f("fail", &ReplayStep::fail);
    }
};

// The vector keeps the steps in the order written. The step and call records stand above this one
// because their types must be complete where the vectors holding them are used.
struct ReplayRow {
    std::vector<ReplayStep> script;
    bool supports_vision = false;
    std::vector<std::string> effort_levels;
    std::optional<std::uint32_t> context_window;

    static constexpr std::string_view kName = "ReplayRow";
    template <class F>
    static void fields(F& f) {
        f("script", &ReplayRow::script);
        f("supports_vision", &ReplayRow::supports_vision);
        f("effort_levels", &ReplayRow::effort_levels);
        f("context_window", &ReplayRow::context_window);
    }
};

// Combines size limits, paths and worktree settings for a team. The project root and home are
// optional, while the lists start empty.
struct TeamRow {
    std::uint64_t max_members = 6;
    // Zero is the default, so an omitted key and an explicit 0 cannot be told apart here.
    std::uint32_t max_rounds = 0;
    std::optional<std::string> project_root;
    std::optional<std::string> home;
    std::vector<std::string> roles_dirs;
    bool worktrees = false;
    // Independent of the worktrees flag: a directory may be set while the flag is false, so read
    // the flag as well before acting on the path.
    std::optional<std::string> worktrees_dir;

    static constexpr std::string_view kName = "TeamRow";
    template <class F>
    static void fields(F& f) {
        f("max_members", &TeamRow::max_members);
        f("max_rounds", &TeamRow::max_rounds);
        f("project_root", &TeamRow::project_root);
        f("home", &TeamRow::home);
        f("roles_dirs", &TeamRow::roles_dirs);
        f("worktrees", &TeamRow::worktrees);
        f("worktrees_dir", &TeamRow::worktrees_dir);
    }
};

// The two flags are independent of each other and both start false. The extra writable and
// readable paths are separate lists; adding a path to one does not add it to the other.
struct FsRow {
    std::optional<std::string> root;
    bool read_only = false;
    bool writes_only = false;
    std::vector<std::string> also_writable;
    std::vector<std::string> also_readable;

    static constexpr std::string_view kName = "FsRow";
    template <class F>
    static void fields(F& f) {
        f("root", &FsRow::root);
        f("read_only", &FsRow::read_only);
        f("writes_only", &FsRow::writes_only);
        f("also_writable", &FsRow::also_writable);
        f("also_readable", &FsRow::also_readable);
    }
};

// All three kinds of output start off, and each is switched on by its own key.
struct TraceRow {
    bool stream = false;
    bool tools = false;
    bool summary = false;

    static constexpr std::string_view kName = "TraceRow";
    template <class F>
    static void fields(F& f) {
        f("stream", &TraceRow::stream);
        f("tools", &TraceRow::tools);
        f("summary", &TraceRow::summary);
    }
};

struct HandleRow {
    // Five minutes. Units are carried by the key suffix, and other records here use milliseconds,
    // so check the suffix before copying a number between them.
    std::uint64_t ask_timeout_secs = 300;

    static constexpr std::string_view kName = "HandleRow";
    template <class F>
    static void fields(F& f) {
        f("ask_timeout_secs", &HandleRow::ask_timeout_secs);
    }
};

// The web front end (`ui-web`).
struct UiWebRow {
    // The default host is the loopback interface, so a server bound to it is reachable only from
    // the same machine. Host and port share one string, which the reader has to split.
    std::string addr = "127.0.0.1:7878";

    static constexpr std::string_view kName = "WebRow";
    template <class F>
    static void fields(F& f) {
        f("addr", &UiWebRow::addr);
    }
};

// The extra text is optional, so its absence can be told from an empty text.
struct PersonaRow {
    std::optional<std::string> extra;

    static constexpr std::string_view kName = "PersonaRow";
    template <class F>
    static void fields(F& f) {
        f("extra", &PersonaRow::extra);
    }
};

// The record does not tie resume to id, so a reader can meet resume set to true with no id and has
// to handle that case.
struct SessionRow {
    std::optional<std::string> id;
    bool resume = false;

    static constexpr std::string_view kName = "SessionRow";
    template <class F>
    static void fields(F& f) {
        f("id", &SessionRow::id);
        f("resume", &SessionRow::resume);
    }
};

// The two roots are separate optional values; setting one leaves the other unset.
struct PersistenceRow {
    std::optional<std::string> root;
    std::optional<std::string> project_root;

    static constexpr std::string_view kName = "PersistenceRow";
    template <class F>
    static void fields(F& f) {
        f("root", &PersistenceRow::root);
        f("project_root", &PersistenceRow::project_root);
    }
};

// The order matters: the values 0, 1 and 2 correspond to positions in the array returned by
// enum_spellings.
enum class ApprovalMode : std::uint8_t { yolo, deny_risky, read_only };

// The unnamed argument only selects the overload by enum type. deny_risky has value 1 and its text
// is at index 1, written with a hyphen. A new mode needs a larger array and its text at the same
// position as its value.
constexpr std::array<std::string_view, 3> enum_spellings(ApprovalMode) { return {"yolo", "deny-risky", "read-only"}; }

struct ApprovalRow {
    // The initializer is needed because a zero-initialized mode would be yolo, the first
    // enumerator.
    ApprovalMode mode = ApprovalMode::deny_risky;
    std::vector<std::string> allow;
    std::vector<std::string> deny;

    static constexpr std::string_view kName = "ApprovalRow";
    template <class F>
    static void fields(F& f) {
        f("mode", &ApprovalRow::mode);
        f("allow", &ApprovalRow::allow);
        f("deny", &ApprovalRow::deny);
    }
};

struct OpenFileWorkspaceRow {
    // A relative path, so it resolves against the process's current directory at the time it is
    // used.
    std::string working_dir = ".";

    static constexpr std::string_view kName = "OpenFileWorkspaceRow";
    template <class F>
    static void fields(F& f) {
        f("working_dir", &OpenFileWorkspaceRow::working_dir);
    }
};

struct CapRow {
    // 64 KiB, that is 64 * 1024 bytes.
    std::uint64_t max_bytes = 65536;

    static constexpr std::string_view kName = "CapRow";
    template <class F>
    static void fields(F& f) {
        f("max_bytes", &CapRow::max_bytes);
    }
};

// The directory must be given. An unset threshold stays distinct from a threshold of 0, so the
// reader can apply its own default.
struct OutputArtifactRow {
    std::string dir;
    std::optional<std::uint64_t> threshold_bytes;

    static constexpr std::string_view kName = "OutputArtifactRow";
    template <class F>
    static void fields(F& f) {
        f.required("dir", &OutputArtifactRow::dir);
        f("threshold_bytes", &OutputArtifactRow::threshold_bytes);
    }
};

struct TimeoutRow {
    // An omitted key and an explicit 0 both give 0, so the code using it must treat them alike.
    std::uint64_t request_secs = 0;

    static constexpr std::string_view kName = "TimeoutRow";
    template <class F>
    static void fields(F& f) {
        f("request_secs", &TimeoutRow::request_secs);
    }
};

struct OverflowRow {
    // A plain count with no unset state; omitting the key gives 3.
    std::uint32_t max_attempts = 3;

    static constexpr std::string_view kName = "OverflowRow";
    template <class F>
    static void fields(F& f) {
        f("max_attempts", &OverflowRow::max_attempts);
    }
};

// Read as a number of waits and a longest wait, the defaults allow at most 5 * 120 = 600 seconds
// of waiting in total, or 25 seconds if every wait is the fallback of 5.
struct RateLimitRow {
    std::uint32_t max_waits = 5;
    std::uint64_t max_wait_secs = 120;
    std::uint64_t fallback_secs = 5;

    static constexpr std::string_view kName = "RateLimitRow";
    template <class F>
    static void fields(F& f) {
        f("max_waits", &RateLimitRow::max_waits);
        f("max_wait_secs", &RateLimitRow::max_wait_secs);
        f("fallback_secs", &RateLimitRow::fallback_secs);
    }
};

// `llm-retry`.
struct RetryRow {
    std::uint32_t attempts = 6;
    // Units are mixed in this record: the backoff is 3 seconds and the cap 30 seconds, both
    // written in milliseconds, but the recovery wait is 300 whole seconds. Convert before
    // comparing them.
    std::uint64_t backoff_ms = 3000;
    std::uint64_t cap_ms = 30000;
    std::uint64_t recovery_wait_secs = 300;

    static constexpr std::string_view kName = "RetryRow";
    template <class F>
    static void fields(F& f) {
        f("attempts", &RetryRow::attempts);
        f("backoff_ms", &RetryRow::backoff_ms);
        f("cap_ms", &RetryRow::cap_ms);
        f("recovery_wait_secs", &RetryRow::recovery_wait_secs);
    }
};

// `repeat-fuse`.
struct RepeatFuseRow {
    // The nudge comes before the stop only while this number is below stop_at. The record does not
    // compare them, so keep that order when changing either default.
    std::uint32_t nudge_at = 3;
    std::uint32_t stop_at = 6;
    std::uint64_t poll_after_secs = 60;

    static constexpr std::string_view kName = "Row";
    template <class F>
    static void fields(F& f) {
        f("nudge_at", &RepeatFuseRow::nudge_at);
        f("stop_at", &RepeatFuseRow::stop_at);
        f("poll_after_secs", &RepeatFuseRow::poll_after_secs);
    }
};

// `tool-loop-guard`.
struct GuardRow {
    // The defaults leave a single step between the two thresholds, 3 and 4; raising this one alone
    // removes the gap.
    std::uint32_t warn_after = 3;
    std::uint32_t stop_after = 4;

    static constexpr std::string_view kName = "GuardRow";
    template <class F>
    static void fields(F& f) {
        f("warn_after", &GuardRow::warn_after);
        f("stop_after", &GuardRow::stop_after);
    }
};

// `image-budget`.
struct ImageBudgetRow {
    // 8 MiB, that is 8 * 1024 * 1024 bytes.
    std::uint64_t max_bytes = 8388608;

    static constexpr std::string_view kName = "Row";
    template <class F>
    static void fields(F& f) {
        f("max_bytes", &ImageBudgetRow::max_bytes);
    }
};

// `truncation-recovery`.
struct TruncationRow {
    // Separate from checkpoint, which stays off unless its own key turns it on.
    std::uint32_t max_continuations = 4;
    bool checkpoint = false;

    static constexpr std::string_view kName = "Row";
    template <class F>
    static void fields(F& f) {
        f("max_continuations", &TruncationRow::max_continuations);
        f("checkpoint", &TruncationRow::checkpoint);
    }
};

// Rounds and seconds are two separate limits with different defaults, 24 and 0. Setting one does
// not alter the other.
struct RoundCapRow {
    std::uint32_t max_rounds = 24;
    std::uint64_t max_seconds = 0;
    bool checkpoint = false;

    static constexpr std::string_view kName = "RoundCapRow";
    template <class F>
    static void fields(F& f) {
        f("max_rounds", &RoundCapRow::max_rounds);
        f("max_seconds", &RoundCapRow::max_seconds);
        f("checkpoint", &RoundCapRow::checkpoint);
    }
};

// `token-budget`.
struct TokenBudgetRow {
    // A 32-bit count, so the largest value that fits is 4294967295.
    std::uint32_t max_prompt_tokens = 0;

    static constexpr std::string_view kName = "BudgetRow";
    template <class F>
    static void fields(F& f) {
        f("max_prompt_tokens", &TokenBudgetRow::max_prompt_tokens);
    }
};

// `telemetry`.
struct TelemetryRow {
    // No path is assumed, so the reader must handle an unset value before opening anything.
    std::optional<std::string> path;

    static constexpr std::string_view kName = "TelemetryRow";
    template <class F>
    static void fields(F& f) {
        f("path", &TelemetryRow::path);
    }
};

// Carries one count, and its default of 3 applies when the key is omitted.
struct StreamRow {
    std::uint32_t max_recoveries = 3;

    static constexpr std::string_view kName = "StreamRow";
    template <class F>
    static void fields(F& f) {
        f("max_recoveries", &StreamRow::max_recoveries);
    }
};

// Tools a child agent may have unless the row is told otherwise.
std::vector<std::string> default_subagent_tools();

// Each default-constructed record calls default_subagent_tools and gets its own list, so editing
// one record does not affect another. Assigning allowed_tools replaces the eight default names and
// does not add to them; an empty list is therefore different from the default.
struct SubagentRow {
    std::vector<std::string> allowed_tools = default_subagent_tools();
    std::uint32_t max_rounds = 0;
    std::uint64_t max_concurrent = 3;

    static constexpr std::string_view kName = "SubagentRow";
    template <class F>
    static void fields(F& f) {
        f("allowed_tools", &SubagentRow::allowed_tools);
        f("max_rounds", &SubagentRow::max_rounds);
        f("max_concurrent", &SubagentRow::max_concurrent);
    }
};

// `tool-exec-parallel`.
struct ParallelRow {
    // Wider than the 32-bit counts elsewhere, so watch for narrowing when passing it on.
    std::uint64_t max_parallel = 4;

    static constexpr std::string_view kName = "Row";
    template <class F>
    static void fields(F& f) {
        f("max_parallel", &ParallelRow::max_parallel);
    }
};

// `permissions`: rule texts in the permission-rule syntax.
struct PermissionsRow {
    // Rules stay as unparsed text here, so a syntax error does not show until something parses
    // them. Allow and deny are separate lists, and the record sets no precedence between them.
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<std::string> root;

    static constexpr std::string_view kName = "PermissionsRow";
    template <class F>
    static void fields(F& f) {
        f("allow", &PermissionsRow::allow);
        f("deny", &PermissionsRow::deny);
        f("root", &PermissionsRow::root);
    }
};

// `compaction-summary`.
struct SummaryRow {
    // Shares its keep_turns and threshold defaults with CompactionRow by repeating the numbers, so
    // a change for both rows has to be made in both records.
    std::uint64_t keep_turns = 2;
    std::uint32_t max_tokens = 1024;
    std::uint64_t timeout_secs = 60;
    // 0.75 is exact as a float, but a value such as 0.8 is rounded, so avoid exact comparison with
    // a double. The type sets no range.
    float threshold = 0.75F;

    static constexpr std::string_view kName = "SummaryRow";
    template <class F>
    static void fields(F& f) {
        f("keep_turns", &SummaryRow::keep_turns);
        f("max_tokens", &SummaryRow::max_tokens);
        f("timeout_secs", &SummaryRow::timeout_secs);
        f("threshold", &SummaryRow::threshold);
    }
};

// `compaction-tail`.
struct CompactionRow {
    // A fraction and not a percentage: 75 would be stored as 75.0, a hundred times the default.
    float threshold = 0.75F;
    std::uint64_t keep_turns = 2;

    static constexpr std::string_view kName = "CompactionRow";
    template <class F>
    static void fields(F& f) {
        f("threshold", &CompactionRow::threshold);
        f("keep_turns", &CompactionRow::keep_turns);
    }
};

// `tools`.
struct ToolsRow {
    // Both lists start empty, and an omitted include cannot be told from an explicitly empty one.
    // Code that filters has to give both the same meaning.
    std::vector<std::string> include;
    std::vector<std::string> exclude;

    static constexpr std::string_view kName = "ToolsRow";
    template <class F>
    static void fields(F& f) {
        f("include", &ToolsRow::include);
        f("exclude", &ToolsRow::exclude);
    }
};

// `mcp`: with no configuration at all the row connects without a time limit.
struct McpRow {
    std::optional<std::string> project_root;
    // Ten seconds, for a record built without this key. The record cannot express the no-limit
    // case of a missing configuration, so that case must be recognised before these defaults are
    // used.
    std::uint64_t connect_timeout_ms = 10000;

    static constexpr std::string_view kName = "McpRow";
    template <class F>
    static void fields(F& f) {
        f("project_root", &McpRow::project_root);
        f("connect_timeout_ms", &McpRow::connect_timeout_ms);
    }
};

// `tool-web`.
struct ToolWebRow {
    std::optional<std::string> provider;

    // UiWebRow has the same kName although its fields differ, so the text does not tell the two
    // apart.
    static constexpr std::string_view kName = "WebRow";
    template <class F>
    static void fields(F& f) {
        f("provider", &ToolWebRow::provider);
    }
};

// `memory`.
struct MemoryRow {
    std::optional<std::string> project_root;
    // On by default, whether or not any of the optional paths is set.
    bool inject = true;
    std::optional<std::string> global;
    std::optional<std::string> knowledge_index;

    static constexpr std::string_view kName = "MemoryRow";
    template <class F>
    static void fields(F& f) {
        f("project_root", &MemoryRow::project_root);
        f("inject", &MemoryRow::inject);
        f("global", &MemoryRow::global);
        f("knowledge_index", &MemoryRow::knowledge_index);
    }
};

// `tool-search` and `tool-search-world`.
struct WalkOptionsRow {
    // The one flag that starts true; hidden entries and symbolic links are opt-in.
    bool respect_gitignore = true;
    bool include_hidden = false;
    bool follow_symlinks = false;
    // This and the entry cap repeat defaults of the walk itself, so the numbers have to be changed
    // in both places to stay equal.
    std::uint64_t timeout_secs = 30;     // the walk's default time-out
    std::uint64_t max_entries = 100000;  // the walk's default entry cap

    static constexpr std::string_view kName = "WalkOptions";
    template <class F>
    static void fields(F& f) {
        f("respect_gitignore", &WalkOptionsRow::respect_gitignore);
        f("include_hidden", &WalkOptionsRow::include_hidden);
        f("follow_symlinks", &WalkOptionsRow::follow_symlinks);
        f("timeout_secs", &WalkOptionsRow::timeout_secs);
        f("max_entries", &WalkOptionsRow::max_entries);
    }
};

// `tool-fs`.
struct ToolFsRow {
    bool vision = false;

    // The same text as the kName of the FsRow struct, which has entirely different fields.
    static constexpr std::string_view kName = "FsRow";
    template <class F>
    static void fields(F& f) {
        f("vision", &ToolFsRow::vision);
    }
};

// `tool-fs-world`.
struct ToolFsWorldRow {
    // Declared separately from ToolFsRow, so the default for one row can change without the other.
    bool vision = false;

    static constexpr std::string_view kName = "Row";
    template <class F>
    static void fields(F& f) {
        f("vision", &ToolFsWorldRow::vision);
    }
};

// A rule the approval bridge offers to save for the project, and the settings file it goes to.
struct ProjectRuleProposal {
    // This record has no fields function, so the visitors above cannot read it; to_json writes it
    // out instead. The ordered JSON type keeps rule before file, where the library's default
    // object type would sort file first.
    std::string rule;
    std::string file;
    bool operator==(const ProjectRuleProposal&) const = default;
};

// {"rule": ..., "file": ...}, in that order.
nlohmann::ordered_json to_json(const ProjectRuleProposal& proposal);

}  // namespace quorvel::plexus
