// Reading row configuration records: tables, arrays, defaults, errors, and reported skipped keys.
#include "plexus/row_records.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "base/toml/document.hpp"
#include "plexus/context.hpp"
#include "plexus/core.hpp"
#include "plexus/row_tree.hpp"

namespace quorvel::plexus {
namespace {

using row_config::SkippedKey;

// The configuration table written as `text` (the body of a row's `config` table).
toml::Value table(std::string_view text) {
    // Bad TOML marks the test as failed but does not stop it: the caller gets an empty table, so
    // the checks that follow still run and may fail as well.
    auto parsed = toml::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(parsed).value() : toml::Value::make_inline_table();
}

// The `config` value of `config = <text>`, whatever kind it is.
toml::Value value(std::string_view text) {
    // The text is wrapped as a key because TOML has no bare top-level value. The result is a copy,
    // since root, which owns the found value, dies on return.
    toml::Value root = table("config = " + std::string(text));
    const toml::Value* v = root.find("config");
    return v ? *v : toml::Value();
}

// Reads a record that is expected to succeed. On failure it reports the message and returns a
// default record, so use it where skipped keys do not matter: they are dropped here.
template <class R>
R read(std::string_view text) {
    auto r = row_config::read_record<R>(table(text));
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    return r ? std::move(r->record) : R{};
}

// Returns the message for a value that should be refused. If the value is read after all, the
// marker "<read>" comes back, which matches no expected message and makes the comparison fail.
template <class R>
std::string failure(const toml::Value& v) {
    auto r = row_config::read_record<R>(v);
    if (r) return "<read>";
    return row_config::reading_message(r.error());
}

TEST(RowConfigRecords, EdgeCases) {
    // Variant names are matched with their case, so "Deny-Risky" is refused although "deny-risky"
    // exists. The message lists the accepted names and ends with the path of the field.
    EXPECT_EQ(failure<ApprovalRow>(table("mode = \"Deny-Risky\"")),
              "unknown variant `Deny-Risky`, expected one of `yolo`, `deny-risky`, `read-only` in `mode`");
    EXPECT_EQ(read<ApprovalRow>("mode = \"read-only\"").mode, ApprovalMode::read_only);

    EXPECT_EQ(failure<ReplayCall>(table("args = { path = \"a\" }")), "missing field `name`");
    ReplayCall call = read<ReplayCall>("name = \"read_file\"");
    EXPECT_EQ(call.name, "read_file");
    // args may be left out and then compares equal to JSON null, whereas name has no default and
    // its absence is an error.
    EXPECT_EQ(call.args, nullptr);

    // A record can also be written as an array whose elements fill the fields by position: script,
    // supports_vision, effort_levels, context_window. The inner script step is still a table, so
    // the two forms can be mixed.
    auto row = row_config::read_record<ReplayRow>(value("[[{ text = \"hi\" }], true, [\"low\", \"high\"], 4096]"));
    ASSERT_TRUE(row.has_value()) << row.error().message;
    ASSERT_EQ(row->record.script.size(), 1u);
    EXPECT_EQ(row->record.script[0].text, "hi");
    EXPECT_TRUE(row->record.supports_vision);
    EXPECT_EQ(row->record.effort_levels, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(row->record.context_window, std::optional<std::uint32_t>(4096));
    // ReplayRow has four positions here, so a fifth element is an error and is not skipped as an
    // unknown key would be.
    EXPECT_EQ(failure<ReplayRow>(value("[[], true, [], 1, 2]")), "invalid length 5, expected fewer elements in array");

    RateLimitRow limits = read<RateLimitRow>("max_waits = 2");
    EXPECT_EQ(limits.max_waits, 2u);
    EXPECT_EQ(limits.max_wait_secs, 120u);
    EXPECT_EQ(limits.fallback_secs, 5u);

    EXPECT_EQ(read<SubagentRow>("max_rounds = 7").allowed_tools,
              (std::vector<std::string>{"read_file", "list_directory", "grep", "glob", "list_symbols", "read_symbol",
                                        "web_search", "web_fetch"}));
    // A given list replaces the default one. The eight default tools are gone and just write_file
    // remains, so nothing is merged.
    EXPECT_EQ(read<SubagentRow>("allowed_tools = [\"write_file\"]").allowed_tools,
              (std::vector<std::string>{"write_file"}));

    // A misspelt key is no error: the field keeps its default of 5, and the key is returned in
    // skipped with the record's name and the closest field. Code that ignores skipped would not
    // notice the typo.
    auto misspelt = row_config::read_record<RateLimitRow>(table("max_wiats = 9"));
    ASSERT_TRUE(misspelt.has_value());
    EXPECT_EQ(misspelt->record.max_waits, 5u);
    EXPECT_EQ(misspelt->skipped, (std::vector<SkippedKey>{{"max_wiats", "RateLimitRow", "max_waits"}}));
}

// One failing read with the message it should give. The message really given is worked out while
// the table of cases is built, so the loop has just two strings to compare.
struct Failing {
    const char* name;
    std::string message;
    std::string actual;
};

TEST(RowConfigRecords, ReadingErrors) {
    // TOML text cannot hold the same key twice, so this table is built by hand. insert keeps both
    // entries, which lets the reader meet the duplicate.
    toml::Value twice = toml::Value::make_inline_table();
    twice.insert("max_waits", toml::Value::make_integer(1));
    twice.insert("max_waits", toml::Value::make_integer(2));
    // The path in a message names fields without positions, as in "script.calls", unlike the paths
    // of skipped keys. With two bad fields the first one in the table is reported. 4294967296 is
    // one more than the largest u32, 4294967295, so it is an invalid value, while text in a number
    // field is an invalid type.
    const Failing cases[] = {
        {"field given twice", "duplicate field `max_waits`", failure<RateLimitRow>(twice)},
        {"required field of a nested record", "missing field `name` in `script.calls`",
         failure<ReplayRow>(table("[[script]]\ntext = \"a\"\ncalls = [{ args = 1 }]"))},
        {"empty array for a record with a required field", "invalid length 0, expected struct ReplayCall with 2 elements",
         failure<ReplayCall>(value("[]"))},
        {"one-field record given an empty array", "invalid length 0, expected struct RawRemove with 1 element",
         failure<RawRemove>(value("[]"))},
        {"faults reported in table order, not key order", "invalid type: string \"x\", expected u32 in `max_waits`",
         failure<RateLimitRow>(table("max_waits = \"x\"\nfallback_secs = \"y\""))},
        {"record given as text", "invalid type: string \"x\", expected struct ReplayRow", failure<ReplayRow>(value("\"x\""))},
        {"record given as a number", "invalid type: integer `3`, expected struct RateLimitRow",
         failure<RateLimitRow>(value("3"))},
        {"record given as a flag", "invalid type: boolean `true`, expected struct TraceRow", failure<TraceRow>(value("true"))},
        {"text where a number is wanted", "invalid type: string \"5\", expected u32 in `max_waits`",
         failure<RateLimitRow>(table("max_waits = \"5\""))},
        {"negative unsigned", "invalid value: integer `-1`, expected u32 in `max_waits`",
         failure<RateLimitRow>(table("max_waits = -1"))},
        {"32-bit field out of range", "invalid value: integer `4294967296`, expected u32 in `max_tokens`",
         failure<ModelTitleRow>(table("max_tokens = 4294967296"))},
        {"list of texts holding a number", "invalid type: integer `1`, expected a string in `allow`",
         failure<ApprovalRow>(table("allow = [\"a\", 1]"))},
        {"enumeration not text", "wanted string or table in `mode`", failure<ApprovalRow>(table("mode = 1"))},
        {"required path missing", "missing field `dir`", failure<OutputArtifactRow>(table("threshold_bytes = 10"))},
        {"required model missing", "missing field `model`", failure<UtilityRow>(table(""))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.message) << c.name;
}

TEST(RowConfigRecords, HarnessRowRecords) {
    // Just attempts is given; the three remaining numbers are the record's defaults, so changing a
    // default breaks this line.
    RetryRow retry = read<RetryRow>("attempts = 2");
    EXPECT_EQ(std::tie(retry.attempts, retry.backoff_ms, retry.cap_ms, retry.recovery_wait_secs),
              std::make_tuple(2u, 3000u, 30000u, 300u));

    // The one element fills warn_after, and stop_after keeps its default of 4. Reading treats the
    // fields separately and does not compare them with each other.
    auto guard = row_config::read_record<GuardRow>(value("[5]"));
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(std::tie(guard->record.warn_after, guard->record.stop_after), std::make_tuple(5u, 4u));
    EXPECT_EQ(failure<GuardRow>(value("[5, 6, 7]")), "invalid length 3, expected fewer elements in array");

    // A whole number is accepted for a float field, so "threshold = 1" reads as 1.0. The reverse
    // does not hold: below, 1.5 for the whole-number field keep_turns is refused.
    SummaryRow summary = read<SummaryRow>("threshold = 1");
    EXPECT_EQ(summary.threshold, 1.0F);
    EXPECT_EQ(std::tie(summary.keep_turns, summary.max_tokens, summary.timeout_secs), std::make_tuple(2u, 1024u, 60u));
    // 0.5 and 0.75 have exact binary forms, so comparing floats with plain equality is reliable
    // here.
    EXPECT_EQ(read<CompactionRow>("threshold = 0.5").threshold, 0.5F);
    EXPECT_EQ(read<CompactionRow>("").threshold, 0.75F);
    EXPECT_EQ(failure<CompactionRow>(table("threshold = \"high\"")), "invalid type: string \"high\", expected f32 in `threshold`");
    EXPECT_EQ(failure<SummaryRow>(table("keep_turns = 1.5")), "invalid type: floating point `1.5`, expected u64 in `keep_turns`");

    MemoryRow memory = read<MemoryRow>("inject = false");
    EXPECT_FALSE(memory.inject);
    // These three fields are optional and stay unset, so a caller can tell "not given" from a
    // given value.
    EXPECT_FALSE(memory.project_root || memory.global || memory.knowledge_index);
    EXPECT_TRUE(read<MemoryRow>("").inject);

    // By position the elements fill allow, deny and root. The last is optional, yet it is written
    // as plain text like a required field.
    auto permissions = row_config::read_record<PermissionsRow>(value("[[\"Read\"], [\"Bash(rm *)\"], \"/srv\"]"));
    ASSERT_TRUE(permissions.has_value()) << permissions.error().message;
    EXPECT_EQ(permissions->record.allow, std::vector<std::string>{"Read"});
    EXPECT_EQ(permissions->record.deny, std::vector<std::string>{"Bash(rm *)"});
    EXPECT_EQ(permissions->record.root, std::optional<std::string>("/srv"));
    EXPECT_EQ(failure<PermissionsRow>(value("\"Bash\"")), "invalid type: string \"Bash\", expected struct PermissionsRow");

    ToolsRow tools = read<ToolsRow>("exclude = [\"bash*\"]");
    EXPECT_TRUE(tools.include.empty());
    EXPECT_EQ(tools.exclude, std::vector<std::string>{"bash*"});
    EXPECT_EQ(read<McpRow>("").connect_timeout_ms, 10000u);
    EXPECT_FALSE(read<ToolWebRow>("").provider);
    WalkOptionsRow walk = read<WalkOptionsRow>("include_hidden = true");
    EXPECT_EQ(std::tie(walk.respect_gitignore, walk.include_hidden, walk.follow_symlinks, walk.timeout_secs, walk.max_entries),
              std::make_tuple(true, true, false, 30u, 100000u));
    EXPECT_TRUE(read<ToolFsRow>("vision = true").vision);
    EXPECT_FALSE(read<ToolFsWorldRow>("").vision);
    // The message says BudgetRow although the C++ type is TokenBudgetRow: the name in messages is
    // set apart from the type's own name, so renaming the type need not change the message.
    EXPECT_EQ(failure<TokenBudgetRow>(value("7")), "invalid type: integer `7`, expected struct BudgetRow");
}

// Pins the values a row gets when its table is empty. They are what users who configure nothing
// rely on, so a change to a default should show up here.
TEST(RowConfigRecords, DefaultsOfAnEmptyTable) {
    EXPECT_EQ(read<ReplRow>("").prompt, "\xe2\x80\xba ");
    EXPECT_TRUE(read<ReplRow>("").banner);
    EXPECT_EQ(read<UiWebRow>("").addr, "127.0.0.1:7878");
    EXPECT_EQ(read<OpenFileWorkspaceRow>("").working_dir, ".");
    EXPECT_EQ(read<HandleRow>("").ask_timeout_secs, 300u);
    EXPECT_EQ(read<CapRow>("").max_bytes, 65536u);
    EXPECT_EQ(read<ParallelRow>("").max_parallel, 4u);
    EXPECT_EQ(read<TodoReminderRow>("").after_steps, 3u);
    EXPECT_EQ(read<OverflowRow>("").max_attempts, 3u);
    EXPECT_EQ(read<StreamRow>("").max_recoveries, 3u);
    EXPECT_EQ(read<TimeoutRow>("").request_secs, 0u);
    EXPECT_EQ(read<ApprovalRow>("").mode, ApprovalMode::deny_risky);
    EXPECT_TRUE(read<SkillsRow>("").auto_load);
    EXPECT_TRUE(read<OpenAiCompatRow>("").supports_reasoning_effort);
    // Unset is not the same as false: this field has no default, while supports_reasoning_effort
    // next to it starts as true.
    EXPECT_FALSE(read<OpenAiCompatRow>("").supports_vision.has_value());
    ModelTitleRow title = read<ModelTitleRow>("");
    EXPECT_EQ(title.max_words, 8u);
    EXPECT_EQ(title.max_bytes, 80u);
    // The title has no token limit unless one is given, in contrast to its word, byte and time
    // limits, which have defaults.
    EXPECT_FALSE(title.max_tokens.has_value());
    EXPECT_EQ(title.timeout_secs, 15u);
    TeamRow team = read<TeamRow>("");
    EXPECT_EQ(team.max_members, 6u);
    EXPECT_EQ(team.max_rounds, 0u);
    EXPECT_FALSE(team.worktrees);
    FsRow fs = read<FsRow>("");
    EXPECT_FALSE(fs.root.has_value());
    EXPECT_FALSE(fs.read_only || fs.writes_only);
    SubagentRow sub = read<SubagentRow>("");
    EXPECT_EQ(sub.max_rounds, 0u);
    EXPECT_EQ(sub.max_concurrent, 3u);
    // No table at all reads like an empty one.
    auto none = row_config::read_record<RateLimitRow>(RowConfig());
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->record.max_waits, 5u);
}

TEST(RowConfigRecords, ArrayFormFollowsFieldOrder) {
    // The order of the fields is part of the configuration format: moving one in the record would
    // change the meaning of arrays already written. Here 1000 lands in context_window because it
    // stands fourth.
    auto compat = row_config::read_record<OpenAiCompatRow>(value("[\"http://h\", \"m\", \"KEY\", 1000, true]"));
    ASSERT_TRUE(compat.has_value()) << compat.error().message;
    EXPECT_EQ(compat->record.base_url, std::optional<std::string>("http://h"));
    EXPECT_EQ(compat->record.model, std::optional<std::string>("m"));
    EXPECT_EQ(compat->record.api_key_env, std::optional<std::string>("KEY"));
    EXPECT_EQ(compat->record.context_window, std::optional<std::uint32_t>(1000));
    EXPECT_EQ(compat->record.supports_vision, std::optional<bool>(true));
    // The array stops after five elements, so this later field keeps its default of true.
    EXPECT_TRUE(compat->record.supports_reasoning_effort);

    // A short array is accepted as long as the fields it leaves out have defaults; max_wait_secs
    // stays at 120.
    auto limits = row_config::read_record<RateLimitRow>(value("[1]"));
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->record.max_waits, 1u);
    EXPECT_EQ(limits->record.max_wait_secs, 120u);
}

TEST(RowConfigRecords, ReplayScriptReadsInFull) {
    // The first step writes one call as a table and the next as an array, ["glob"], to show that
    // items of one list may use different forms. The second step has just a fail text.
    auto row = row_config::read_record<ReplayRow>(table(R"(
supports_vision = true
effort_levels = ["low"]

[[script]]
text = "looking"
calls = [{ name = "read_file", args = { path = "a.txt", lines = [1, 2], deep = { z = 1.5, a = false } } }, ["glob"]]

[[script]]
fail = "overloaded"
)"));
    ASSERT_TRUE(row.has_value()) << row.error().message;
    const ReplayRow& r = row->record;
    // A size check must stop the test when it fails, because the lines below index into the list
    // and would read past its end.
    ASSERT_EQ(r.script.size(), 2u);
    ASSERT_EQ(r.script[0].calls.size(), 2u);
    EXPECT_EQ(r.script[0].calls[0].name, "read_file");
    ASSERT_NE(r.script[0].calls[0].args, nullptr);
    // The arguments become JSON with the key order of the file: path, lines, deep. A key-sorted
    // JSON object would give deep first. Whole numbers, fractions and flags keep their kinds as
    // well.
    EXPECT_EQ(r.script[0].calls[0].args->dump(), R"({"path":"a.txt","lines":[1,2],"deep":{"z":1.5,"a":false}})");
    EXPECT_EQ(r.script[0].calls[1].name, "glob");
    // The array form names just the tool, so args is null here as it is when a table leaves the
    // key out.
    EXPECT_EQ(r.script[0].calls[1].args, nullptr);
    EXPECT_FALSE(r.script[0].fail.has_value());
    // A step without text reads as an empty string and one without calls as an empty list, whereas
    // fail is optional and tells "absent" apart from "empty".
    EXPECT_EQ(r.script[1].text, "");
    EXPECT_TRUE(r.script[1].calls.empty());
    EXPECT_EQ(r.script[1].fail, std::optional<std::string>("overloaded"));
    EXPECT_FALSE(r.context_window.has_value());
}

TEST(RowConfigSkipped, KeysNamingNoFieldAreReportedWithTheirPath) {
    // The typos sit at three depths: the row, a script step and a call within that step. The call
    // has both nmae and name, and the misspelt one does not count as a duplicate because it
    // matches no field.
    auto row = row_config::read_record<ReplayRow>(table(R"(
contxt_window = 5
colour = "red"

[[script]]
txet = "x"
calls = [{ nmae = "a", name = "b" }]
)"));
    ASSERT_TRUE(row.has_value()) << row.error().message;
    EXPECT_FALSE(row->record.context_window.has_value());
    // Paths give list positions from zero, so "script[0].calls[0].nmae" leads to one exact entry.
    // The record name is that of the innermost record, and "colour" gets no suggestion because no
    // field is close to it.
    EXPECT_EQ(row->skipped, (std::vector<SkippedKey>{{"contxt_window", "ReplayRow", "context_window"},
                                                     {"colour", "ReplayRow", std::nullopt},
                                                     {"script[0].txet", "ReplayStep", "text"},
                                                     {"script[0].calls[0].nmae", "ReplayCall", "name"}}));
}

// Case and the choice of dash or underscore do not prevent a match, and neither do small slips
// such as swapped letters or a missing one. "fallback" lacks five characters of fallback_secs and
// is too far off. "a_d" is one letter away from both a_b and a_c, so neither is offered, while
// "a_bb" is one edit from a_b but two from a_c.
TEST(RowConfigSkipped, ClosestFieldSuggestsOnlyAnUnambiguousNearMiss) {
    const std::vector<std::string_view> limits{"max_waits", "max_wait_secs", "fallback_secs"};
    const std::vector<std::string_view> pair{"a_b", "a_c"};
    struct Case {
        std::vector<std::string_view> names;
        const char* key;
        std::optional<std::string_view> expected;
    };
    const Case cases[] = {
        {limits, "max_wiats", "max_waits"},      {limits, "MAX_WAITS", "max_waits"},
        {limits, "max-waits", "max_waits"},      {limits, "max_wait", "max_waits"},
        {limits, "fallback_sec", "fallback_secs"}, {limits, "fallback", std::nullopt},
        {limits, "timeout", std::nullopt},        {pair, "a_d", std::nullopt},
        {pair, "a_bb", "a_b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(row_config::closest_field(c.names, c.key), c.expected) << c.key;
    EXPECT_EQ(row_config::field_position(limits, "fallback_secs"), std::optional<std::size_t>(2));
    // The lookup that assigns values needs the exact name, unlike closest_field: "Max_Waits" would
    // earn a suggestion but has no position.
    EXPECT_EQ(row_config::field_position(limits, "Max_Waits"), std::nullopt);
}

// Sends the process-wide log to a temporary file for as long as the object lives, so a test can
// read what was logged. Since the log is shared, two of these must not be alive at the same time.
class CapturedLog {
public:
    CapturedLog() {
        // The process id in the name keeps test programs that run at the same time from writing to
        // one file.
        path_ = std::filesystem::temp_directory_path() / ("plexus-row-config-" + std::to_string(::getpid()));
        // O_TRUNC empties a file left by an earlier process with the same id, so old lines cannot
        // satisfy a check.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Everything is off except quorvel_plexus from warn upwards, so unrelated messages do not
        // get into the text being searched.
        installed_ = log::install(log::Filter(log::Level::off, {{"quorvel_plexus", log::Level::warn}}), fd);
    }
    ~CapturedLog() {
        // The log is shut down before its file is removed. After a call to text this is the second
        // shutdown, so the class relies on repeated calls being harmless.
        log::shutdown();
        std::filesystem::remove(path_);
    }
    bool installed() const { return installed_; }
    // Shuts the log down before reading, so that the file is complete when it is opened. This ends
    // the capture: call it after the last message the test wants to see.
    std::string text() {
        log::shutdown();
        std::ifstream in(path_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path path_;
    bool installed_ = false;
};

TEST(RowConfigMount, ReadingAtMountWarnsOfSkippedKeysAndPrefixesErrors) {
    PluginRegistry registry;
    auto core = std::make_shared<PlexusCore>(std::move(registry));
    // The name and detail make up the fiber's label, "limits (llm-rate-limit)", which the warning
    // logged further down has to contain.
    FiberId fiber = fiber::spawn(core->fibers, "limits", "llm-rate-limit");
    Context ctx(core, fiber, kRootRealm);

    EXPECT_EQ(row_config::skipped_key_warning("limits (llm-rate-limit)", {"max_wiats", "RateLimitRow", "max_waits"}),
              "row `limits (llm-rate-limit)` ignores configuration key `max_wiats`, which is not a field of "
              "RateLimitRow; did you mean `max_waits`?");
    // With no close field the sentence ends after the record name and the "did you mean" part is
    // left out.
    EXPECT_EQ(row_config::skipped_key_warning("r", {"x", "TraceRow", std::nullopt}),
              "row `r` ignores configuration key `x`, which is not a field of TraceRow");
    // An empty label changes the wording from a row to a row tree layer, since a key in such a
    // layer belongs to no single row.
    EXPECT_EQ(row_config::skipped_key_warning("", {"patch[0].disabld", "RawPatch", "disabled"}),
              "row tree layer ignores key `patch[0].disabld`, which is not a field of RawPatch; did you mean "
              "`disabled`?");

    CapturedLog log;
    ASSERT_TRUE(log.installed());
    auto config = RowConfig(std::make_shared<const toml::Value>(table("max_wiats = 2\nfallback_secs = 1")));
    // This variant takes the context as well, so it can log the skipped keys under the row's
    // label. It returns the bare record, without the skipped list that read_record gives.
    auto read = row_config::read_for_mount<RateLimitRow>(ctx, config);
    ASSERT_TRUE(read.has_value());
    // The misspelt value 2 is ignored and the default 5 stays, while fallback_secs is read from
    // the same table: one bad key does not spoil the others.
    EXPECT_EQ(read->max_waits, 5u);
    EXPECT_EQ(read->fallback_secs, 1u);
    std::string logged = log.text();
    // Searching for fragments leaves the rest of the log line free to change; the full wording is
    // checked above without the log.
    EXPECT_NE(logged.find("did you mean `max_waits`?"), std::string::npos) << logged;
    EXPECT_NE(logged.find("limits (llm-rate-limit)"), std::string::npos) << logged;

    auto bad = RowConfig(std::make_shared<const toml::Value>(table("max_waits = true")));
    auto failed = row_config::read_for_mount<RateLimitRow>(ctx, bad);
    ASSERT_FALSE(failed.has_value());
    // The reader's message is kept whole and gets "bad config: " in front, so an error at mount
    // time says where it comes from and still names the field.
    EXPECT_EQ(failed.error().to_string(), "bad config: invalid type: boolean `true`, expected u32 in `max_waits`");
}

TEST(RowConfigRecords, ProjectRuleProposalIsWrittenRuleThenFile) {
    ProjectRuleProposal proposal{"Bash(cargo test)", "/w/.quorvel/settings.local.json"};
    // The key order is fixed as rule, then file; sorting by name would swap them. The raw string
    // needs its own delimiter j because the rule's closing bracket and quote would otherwise end
    // it early.
    EXPECT_EQ(to_json(proposal).dump(), R"j({"rule":"Bash(cargo test)","file":"/w/.quorvel/settings.local.json"})j");
}

}  // namespace
}  // namespace quorvel::plexus
