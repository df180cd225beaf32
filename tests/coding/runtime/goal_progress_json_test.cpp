// The stored JSON of a goal's progress and of its checkpoint, byte for byte.
#include "coding/runtime/goal_progress_json.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::runtime {
namespace {

// Both the progress test and the checkpoint test encode this sample, and `kBusyGoalJson` is its
// exact text, so a value changed here must change there too. Fields left unset show up in that
// text with their defaults: `terminal` and `last_reason` as null, `evaluator_attempts` as 0 and
// `evaluation_ready` as false.
GoalProgress busy_goal_progress() {
    GoalProgress progress;
    progress.active = true;
    progress.phase = GoalPhase::Pursuing;
    progress.round = 2;
    progress.max_rounds = 5;
    progress.elapsed_secs = 61;
    // Quotes, a line break and non-ASCII characters together pin the escaping: the first two come
    // out as \" and \n, while the dash and the Chinese characters stay as raw UTF-8.
    progress.condition = "ship \"it\"\n— 完成";
    progress.recovery = GoalRecoveryProgress{GoalRecoveryKind::Provider, 1, 12, 30};
    progress.report.usage = GoalTokenUsage{10, 5, 2};
    progress.report.provider_recoveries = 1;
    progress.report.tool_calls = 3;
    // The sample agrees with itself: 15 is 10 input plus 5 output with the 2 cached tokens not
    // added, and the 539 seconds remaining are the limit of 600 less the 61 elapsed.
    progress.report.tokens = 15;
    progress.report.waiting_secs = 4;
    progress.report.time_limit_secs = 600;
    progress.report.remaining_time_secs = 539;
    return progress;
}

// The compiler joins the adjacent literals into one line without whitespace. Because the
// comparison is on the text, the order of the members counts as well as their values.
constexpr std::string_view kBusyGoalJson =
    R"({"active":true,"terminal":null,"phase":"Pursuing","round":2,"max_rounds":5,"elapsed_secs":61,)"
    R"("condition":"ship \"it\"\n— 完成","last_reason":null,)"
    R"("recovery":{"kind":"provider","attempt":1,"max_attempts":12,"retry_in_secs":30},)"
    R"("report":{"usage":{"input":10,"output":5,"cached":2},"provider_recoveries":1,"evaluator_attempts":0,)"
    R"("tool_calls":3,"tokens":15,"waiting_secs":4,"time_limit_secs":600,"remaining_time_secs":539},)"
    R"("evaluation_ready":false})";

// Encoding and decoding are each held against the same fixed text. A round trip alone would still
// pass if both sides changed their format together, and then goals stored earlier could no longer
// be read.
TEST(GoalState, JsonIsByteExactAndRoundTrips) {
    const GoalProgress busy = busy_goal_progress();
    EXPECT_EQ(goal_json::encode_progress(busy), kBusyGoalJson);
    EXPECT_EQ(goal_json::decode_progress(kBusyGoalJson).value(), busy);

    // The second sample takes the other side of the optional fields: `terminal` and `last_reason`
    // are set, while `max_rounds`, `recovery`, `usage` and `remaining_time_secs` are empty and
    // must be written as null, not left out. An unset time limit is still the number 0.
    GoalProgress ended;
    ended.phase = GoalPhase::Ended;
    ended.terminal = GoalOutcome::Cancelled;
    ended.condition = "c";
    ended.last_reason = "stopped";
    ended.evaluation_ready = true;
    const std::string text = goal_json::encode_progress(ended);
    EXPECT_EQ(text,
              R"({"active":false,"terminal":"Cancelled","phase":"Ended","round":0,"max_rounds":null,"elapsed_secs":0,)"
              R"("condition":"c","last_reason":"stopped","recovery":null,"report":{"usage":null,"provider_recoveries":0,)"
              R"("evaluator_attempts":0,"tool_calls":0,"tokens":0,"waiting_secs":0,"time_limit_secs":0,)"
              R"("remaining_time_secs":null},"evaluation_ready":true})");
    EXPECT_EQ(goal_json::decode_progress(text).value(), ended);
}

// Members that may be absent take their defaults, and an unknown member is skipped together with
// its nested content.
TEST(GoalState, JsonMinimalObjectTakesDefaults) {
    const auto read = goal_json::decode_progress(
        R"({"active":false,"phase":"Paused","round":3,"elapsed_secs":9,"condition":"c","unknown":[1,{"x":2}]})");
    ASSERT_TRUE(read) << read.error().to_string();
    // Just the four given values that differ from a fresh `GoalProgress` are set, so the equality
    // below also proves the defaults of the omitted members.
    GoalProgress expected;
    expected.phase = GoalPhase::Paused;
    expected.round = 3;
    expected.elapsed_secs = 9;
    expected.condition = "c";
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(read->report, GoalRunReport{});
    // An empty report object counts the same as an absent one. A null report is refused, as the
    // next test shows.
    EXPECT_EQ(goal_json::decode_progress(R"({"active":false,"phase":"Paused","round":0,"elapsed_secs":0,"condition":"c","report":{}})")
                  .value()
                  .report,
              GoalRunReport{});
}

TEST(GoalState, JsonRejectsWhatALaterRunCouldMisread) {
    struct Case {
        std::string_view text;
        std::string_view message_part;
    };
    // Variant names are case-sensitive and differ by type: phases are capitalised, so `paused`
    // fails, while recovery kinds are lower case, so `Provider` fails. 4294967296 is 2^32, one
    // more than a u32 holds. A repeated key is an error, so neither value wins silently, and text
    // after the closing brace is refused too.
    const Case cases[] = {
        {R"({"active":false,"phase":"Paused","round":0,"elapsed_secs":0})", "missing field `condition`"},
        {R"({"active":false,"phase":"Paused","round":0,"elapsed_secs":0,"condition":"c","report":null})",
         "invalid type: null, expected struct GoalRunReport"},
        {R"({"active":false,"phase":"paused","round":0,"elapsed_secs":0,"condition":"c"})",
         "unknown variant `paused`, expected one of `Pursuing`, `Paused`, `PausedAtCap`, `Satisfied`, `Ended`"},
        {R"({"active":false,"phase":"Paused","round":0,"elapsed_secs":0,"condition":"c",)"
         R"("recovery":{"kind":"Provider","attempt":0,"max_attempts":1,"retry_in_secs":0}})",
         "unknown variant `Provider`, expected one of `provider`, `evaluator`"},
        {R"({"active":false,"terminal":"Done","phase":"Ended","round":0,"elapsed_secs":0,"condition":"c"})",
         "unknown variant `Done`"},
        {R"({"active":false,"phase":"Paused","round":"2","elapsed_secs":0,"condition":"c"})", "`round`"},
        {R"({"active":false,"phase":"Paused","round":4294967296,"elapsed_secs":0,"condition":"c"})", "expected u32"},
        {R"({"active":false,"phase":"Paused","round":0,"round":1,"elapsed_secs":0,"condition":"c"})",
         "duplicate key \"round\""},
        {R"({"active":false,"phase":"Paused","round":0,"elapsed_secs":0,"condition":"c","report":{"usage":{"input":1}}})",
         "missing field `output`"},
        {R"({"active":false,"phase":"Paused","round":0,"elapsed_secs":0,"condition":"c"} x)", "invalid JSON"},
    };
    for (const Case& c : cases) {
        const auto read = goal_json::decode_progress(c.text);
        // Reading the error below needs a failed result, so an accepted text ends the test here.
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().to_string().find(c.message_part), std::string::npos)
            << c.text << "\n  gave: " << read.error().to_string();
    }
}

TEST(GoalState, CheckpointJsonIsByteExactAndStrict) {
    GoalCheckpoint checkpoint;
    // A negative time shows that the field is signed.
    checkpoint.saved_at_ms = -5;
    checkpoint.session_id = "s1";
    checkpoint.working_dir = "/work/p";
    // The second number is 2^64 - 1, the largest unsigned 64-bit value. It would not survive a
    // detour through a signed integer or a double.
    checkpoint.marker = LogMarker{1234, 18446744073709551615ULL};
    checkpoint.progress = busy_goal_progress();
    const std::string text = goal_json::encode_checkpoint(checkpoint).value();
    EXPECT_EQ(text, std::string(R"({"version":1,"saved_at_ms":-5,"session_id":"s1","working_dir":"/work/p",)"
                                R"("marker":{"bytes":1234,"modified_ns":18446744073709551615},"progress":)") +
                        std::string(kBusyGoalJson) + "}");
    EXPECT_EQ(goal_json::decode_checkpoint(text).value(), checkpoint);

    // The byte 0xFF cannot occur in valid UTF-8. Encoding has to report an error for such a path,
    // since a replaced character would store a different directory.
    checkpoint.working_dir = "/work/\xff";
    const auto unwritable = goal_json::encode_checkpoint(checkpoint);
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().to_string().find("controller checkpoint"), std::string::npos);

    // These leave out the version, part of the marker or the progress, or repeat a key. The check
    // looks for the shared phrase "controller checkpoint", so the rest of the wording may change.
    const std::string_view broken[] = {
        R"({"saved_at_ms":0,"session_id":"s1","working_dir":"/w","marker":{"bytes":0,"modified_ns":0},"progress":{}})",
        R"({"version":1,"saved_at_ms":0,"session_id":"s1","working_dir":"/w","marker":{"bytes":0},"progress":{}})",
        R"({"version":1,"saved_at_ms":0,"session_id":"s1","working_dir":"/w","marker":{"bytes":0,"modified_ns":0}})",
        R"({"version":1,"version":1})",
        "",
    };
    for (std::string_view text_case : broken) {
        const auto read = goal_json::decode_checkpoint(text_case);
        ASSERT_FALSE(read) << text_case;
        EXPECT_NE(read.error().to_string().find("controller checkpoint"), std::string::npos) << read.error().to_string();
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
