// Reading [goal], [skills], [compaction] and [modes].
#include "config/config.hpp"

#include "section_test_support.hpp"

namespace quorvel::config {
namespace {

TEST(GoalRead, Values) {
    // These inputs all leave recovery at its defaults. [goal] ignores unknown keys, so the stray
    // max_attempt passes, and so does the date, which the reader presents as a table with one
    // special key. In "goal = [{}]" the array gives fields by position, so the empty table is
    // recovery.
    for (std::string_view text : {"", "[goal]\n", "[goal.recovery]\n", "[goal]\nmax_attempt = 1", "goal = [{}]",
                                  "goal = 1979-05-27"}) {
        const GoalRecoveryConfig r = read_ok(text).goal.recovery;
        EXPECT_EQ(r, GoalRecoveryConfig{}) << text;
        // The numbers are spelled out because comparing with GoalRecoveryConfig{} alone would not
        // notice a changed default.
        EXPECT_EQ(r.max_attempts, 12u);
        EXPECT_EQ(r.max_elapsed_secs, 1800u);
        EXPECT_EQ(r.base_delay_secs, 30u);
        EXPECT_EQ(r.max_delay_secs, 300u);
        EXPECT_EQ(r.evaluator_max_attempts, 3u);
        EXPECT_EQ(r.evaluator_timeout_secs, 600u);
        // Without its own table the long wait has no value at all, which differs from one with
        // default numbers.
        EXPECT_FALSE(r.long_wait);
    }
    // An empty table is enough to turn the long wait on, with 32 attempts, 28800 s in total and
    // 900 s between tries.
    EXPECT_EQ(read_ok("[goal.recovery.long_wait]\n").goal.recovery.long_wait, (GoalLongWaitConfig{32, 28800, 900}));
    // One written key replaces one default and leaves the others.
    EXPECT_EQ(read_ok("[goal.recovery.long_wait]\ninterval_secs = 60").goal.recovery.long_wait,
              (GoalLongWaitConfig{32, 28800, 60}));
    // Zero attempts is a legal value here, unlike a zero token_limit, and it does not suppress the
    // long wait.
    GoalRecoveryConfig off = read_ok("[goal.recovery]\nmax_attempts = 0\n[goal.recovery.long_wait]\n").goal.recovery;
    EXPECT_EQ(off.max_attempts, 0u);
    EXPECT_TRUE(off.long_wait);
    // The outer array lists the fields of recovery in order and the inner one is long_wait. Being
    // empty but present, it switches the long wait on with defaults, and the remaining fields keep
    // theirs.
    GoalRecoveryConfig positional = read_ok("[goal]\nrecovery = [[]]").goal.recovery;
    EXPECT_EQ(positional.long_wait, (GoalLongWaitConfig{32, 28800, 900}));
    EXPECT_EQ(positional.max_attempts, 12u);
    // The two delays are not compared while reading, so a base of 400 is kept even with a maximum
    // of 10.
    EXPECT_EQ(read_ok("[goal.recovery]\nbase_delay_secs = 400\nmax_delay_secs = 10").goal.recovery.base_delay_secs,
              400u);

    // The message lists the accepted keys in field order, so adding or moving a field changes this
    // text.
    const std::string recovery_keys =
        "expected one of `long_wait`, `max_attempts`, `max_elapsed_secs`, `base_delay_secs`, `max_delay_secs`, "
        "`evaluator_max_attempts`, `evaluator_timeout_secs`";
    // Each row holds the input, the exact message and the key path of the error. For an unknown
    // field the path stops at the table that holds it; for a bad value it goes down to the key.
    // 4294967296 is one more than a u32 can hold. Unlike [goal], the recovery tables refuse
    // unknown keys, so a date given for long_wait fails on its special key.
    expect_refused({
        {"[goal.recovery]\nmax_attempt = 1", "unknown field `max_attempt`, " + recovery_keys, {"goal", "recovery"}},
        {"[goal.recovery.long_wait]\nmax_attempt = 1",
         "unknown field `max_attempt`, expected one of `max_attempts`, `max_elapsed_secs`, `interval_secs`",
         {"goal", "recovery", "long_wait"}},
        {"[goal.recovery]\nlong_wait = 1979-05-27",
         "unknown field `$__toml_private_datetime`, expected one of `max_attempts`, `max_elapsed_secs`, "
         "`interval_secs`",
         {"goal", "recovery", "long_wait"}},
        {"[goal.recovery]\nlong_wait = true", "invalid type: boolean `true`, expected struct GoalLongWaitConfig",
         {"goal", "recovery", "long_wait"}},
        {"[goal.recovery]\nmax_attempts = 4294967296", "invalid value: integer `4294967296`, expected u32",
         {"goal", "recovery", "max_attempts"}},
        {"[goal.recovery.long_wait]\nmax_attempts = -1", "invalid value: integer `-1`, expected u32",
         {"goal", "recovery", "long_wait", "max_attempts"}},
        {"[goal.recovery]\nmax_elapsed_secs = -1", "invalid value: integer `-1`, expected u64",
         {"goal", "recovery", "max_elapsed_secs"}},
        {"[goal.recovery]\nbase_delay_secs = \"30\"", "invalid type: string \"30\", expected u64",
         {"goal", "recovery", "base_delay_secs"}},
        {"[goal.recovery.long_wait]\ninterval_secs = 1.5", "invalid type: floating point `1.5`, expected u64",
         {"goal", "recovery", "long_wait", "interval_secs"}},
        {"goal = 1", "invalid type: integer `1`, expected struct GoalConfig", {"goal"}},
    });
}

TEST(SkillsCompactionModesRead, Values) {
    EXPECT_TRUE(read_ok("[skills]\n").skills.extra_dirs.empty());
    // Accepted for the same reason as in [goal]: unknown keys are ignored in this section, and a
    // date is just one such key.
    EXPECT_TRUE(read_ok("skills = 1979-05-27").skills.extra_dirs.empty());
    // Duplicates and empty strings are kept as written; the reader does not tidy the list.
    EXPECT_EQ(read_ok("[skills]\nextra_dirs = [\"~/s\", \"~/s\", \"\"]\nother = 1").skills.extra_dirs,
              (std::vector<std::string>{"~/s", "~/s", ""}));

    EXPECT_FALSE(read_ok("[compaction]\n").compaction.token_limit);
    // The smallest and largest accepted limits, 1 and 4294967295. Their neighbours 0 and
    // 4294967296 are refused below.
    EXPECT_EQ(read_ok("[compaction]\ntoken_limit = 1").compaction.token_limit, 1u);
    EXPECT_EQ(read_ok("[compaction]\ntoken_limit = 4294967295").compaction.token_limit, 4294967295u);

    // Giving one mode leaves the other empty.
    ModeModels plan_only = read_ok("[modes.plan]\nmodel = \"m\"").modes;
    EXPECT_EQ(plan_only.plan, (ModeModelBinding{"m", std::nullopt}));
    EXPECT_TRUE(plan_only.build.empty());
    // The effort is free text at this stage, so an unfamiliar word is kept. An empty string also
    // counts as a value and is not turned into nullopt.
    EXPECT_EQ(read_ok("[modes.build]\nreasoning_effort = \"turbo\"").modes.build.reasoning_effort, "turbo");
    EXPECT_EQ(read_ok("[modes.build]\nreasoning_effort = \"\"").modes.build.reasoning_effort, "");
    // Arrays fill fields by position on both levels: the first inner array is plan, as model then
    // effort. There is no second one, so build stays empty.
    ModeModels positional = read_ok("modes = [[\"m\", \"high\"]]").modes;
    EXPECT_EQ(positional.plan, (ModeModelBinding{"m", "high"}));
    EXPECT_TRUE(positional.build.empty());

    // Unlike [skills], the compaction and modes tables refuse unknown keys, dates included. An
    // error inside a list is reported at the list's key without an index, as with the integer in
    // extra_dirs. A wrong type for token_limit still names the nonzero u32 it wanted, while a
    // wrong shape for a whole section names its struct.
    expect_refused({
        {"[skills]\nextra_dirs = \"~/s\"", "invalid type: string \"~/s\", expected a sequence", {"skills", "extra_dirs"}},
        {"[skills]\nextra_dirs = [\"a\", 1]", "invalid type: integer `1`, expected a string", {"skills", "extra_dirs"}},
        {"[compaction]\ntoken_limit = 0", "invalid value: integer `0`, expected a nonzero u32",
         {"compaction", "token_limit"}},
        {"[compaction]\ntoken_limit = -5", "invalid value: integer `-5`, expected a nonzero u32",
         {"compaction", "token_limit"}},
        {"[compaction]\ntoken_limit = 4294967296", "invalid value: integer `4294967296`, expected a nonzero u32",
         {"compaction", "token_limit"}},
        {"[compaction]\ntoken_limit = \"1\"", "invalid type: string \"1\", expected a nonzero u32",
         {"compaction", "token_limit"}},
        {"[compaction]\nlimit = 1", "unknown field `limit`, expected `token_limit`", {"compaction"}},
        {"compaction = 1979-05-27", "unknown field `$__toml_private_datetime`, expected `token_limit`",
         {"compaction"}},
        {"compaction = \"full\"", "invalid type: string \"full\", expected struct CompactionConfig", {"compaction"}},
        {"[modes.review]\nmodel = \"m\"", "unknown field `review`, expected `plan` or `build`", {"modes"}},
        {"[modes.plan]\neffort = \"high\"", "unknown field `effort`, expected `model` or `reasoning_effort`",
         {"modes", "plan"}},
        {"modes = 1979-05-27", "unknown field `$__toml_private_datetime`, expected `plan` or `build`", {"modes"}},
        {"[modes]\nplan = \"m\"", "invalid type: string \"m\", expected struct ModeModelBinding", {"modes", "plan"}},
        {"[modes.plan]\nmodel = 1", "invalid type: integer `1`, expected a string", {"modes", "plan", "model"}},
    });
}

}  // namespace
}  // namespace quorvel::config
