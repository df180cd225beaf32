// Scheduled-task JSON: documents read to a task or refused with the exact message, and the writer.
#include "schedule/task_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::schedule {
namespace {

// Builds small task documents as text, passes them to read_task_json or read_task_value, and
// checks the resulting ScheduleTask or the exact error text. task_with puts a schedule and extra
// members behind four fixed members, so the columns in the expected errors depend on the lengths
// of those strings. error_of and ok_of unwrap the result for refusals and acceptances.
// write_task_json then shows which members reach the output and that written tasks read back
// equal.
std::string base_members() { return R"("id":"t1","title":"T","prompt":"P","cwd":"/w")"; }
// The text before the schedule value is 58 characters: the brace, 45 for the base members and 12
// for the schedule key with its comma. The default schedule adds 17, so `extra` starts at column
// 76 and must bring its own leading comma. Changing the length of a base member shifts the columns
// expected below.
std::string task_with(std::string_view extra, std::string_view schedule = R"({"kind":"manual"})") {
    return "{" + base_members() + R"(,"schedule":)" + std::string(schedule) + std::string(extra) + "}";
}

// EXPECT_FALSE is used because the fatal ASSERT form cannot stand in a function that returns a
// value. A text accepted by mistake yields an empty string, since there is then no error to read.
std::string error_of(std::string_view text) {
    auto r = read_task_json(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().to_string();
}

ScheduleTask ok_of(std::string_view text) {
    auto r = read_task_json(text);
    EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().to_string());
    // After a refusal the caller goes on with a default task, because dereferencing a result that
    // holds an error is not allowed.
    return r ? *r : ScheduleTask{};
}

TEST(TaskJson, MinimalTaskTakesDefaultsAndWritesAllButFollowUp) {
    // An unknown member at the top level is skipped whatever its shape; inside `follow_up` the
    // same name is refused, as the table below shows.
    ScheduleTask t = ok_of(task_with(R"(,"owner":{"x":[1,2]})"));
    EXPECT_EQ(t.id, "t1");
    EXPECT_TRUE(std::holds_alternative<Manual>(t.schedule));
    EXPECT_EQ(t.follow_up, std::nullopt);
    EXPECT_EQ(t.permission_mode, "plan");
    EXPECT_EQ(t.notify, "important");
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.created_at, 0);
    EXPECT_EQ(t.last_run_at, std::nullopt);
    EXPECT_EQ(t.last_status, std::nullopt);
    // The exact text pins member order and two-space indentation. An absent follow_up leaves no
    // key, while an absent last_run_at or last_status is written as null.
    EXPECT_EQ(write_task_json(t),
              "{\n  \"id\": \"t1\",\n  \"title\": \"T\",\n  \"prompt\": \"P\",\n  \"cwd\": \"/w\",\n"
              "  \"schedule\": {\n    \"kind\": \"manual\"\n  },\n  \"permission_mode\": \"plan\",\n"
              "  \"notify\": \"important\",\n  \"enabled\": true,\n  \"created_at\": 0,\n"
              "  \"last_run_at\": null,\n  \"last_status\": null\n}");
}

TEST(TaskJson, RefusalsNameTheFirstFaultWithItsPlace) {
    // The place tells when a fault is noticed. A missing field is found at the closing brace, a
    // duplicate at the end of the second key, and a wrong top-level value at its own end:
    // `enabled` begins after column 75, its key takes 11 characters, so the 0 is column 87.
    // Members of a schedule object are checked only once the object is complete, so weekday 256,
    // which ends at column 88, is reported at the brace in column 103. A bad `kind` is still
    // reported at its own value.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":"a","prompt":"p","cwd":"/"})", "missing field `title` at line 1 column 33"},
        {"{\n\"id\":\"a\"\n}", "missing field `title` at line 3 column 1"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {task_with(R"(,"enabled":0)"), "invalid type: integer `0`, expected a boolean at line 1 column 87"},
        {task_with(R"(,"permission_mode":null)"), "invalid type: null, expected a string at line 1 column 98"},
        {task_with(R"(,"follow_up":{"source_session":"s","owner":1})"),
         "unknown field `owner`, expected one of `source_session`, `source_turn`, `model`, `context` at line 1 column 117"},
        {task_with("", R"({"kind":"Daily","time":"09:00"})"),
         "unknown variant `Daily`, expected one of `manual`, `daily`, `weekly`, `hourly`, `interval`, `cron` at line 1 column 73"},
        {task_with("", R"({"kind":1})"), "invalid type: integer `1`, expected variant identifier at line 1 column 67"},
        {task_with("", R"({"kind":"weekly","weekday":256,"time":"1:00"})"),
         "invalid value: integer `256`, expected u8 at line 1 column 103"},
        {task_with("", R"({"kind":"weekly","weekday":-1,"time":"1:00"})"),
         "invalid value: integer `-1`, expected u8 at line 1 column 102"},
        {task_with("", R"({"kind":"weekly","weekday":1.0,"time":"1:00"})"),
         "invalid type: floating point `1.0`, expected u8 at line 1 column 103"},
        {task_with("", R"({"kind":"weekly"})"), "missing field `weekday` at line 1 column 75"},
        {task_with("", R"({"kind":"interval","every_minutes":-1})"),
         "invalid value: integer `-1`, expected u32 at line 1 column 96"},
        {task_with(R"(,"follow_up":{"source_session":"s","source_turn":-1,"model":"m"})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 126"},
        {task_with("", R"({"time":"1:00"})"), "missing field `kind` at line 1 column 73"},
        {task_with("", R"({"kind":"manual","kind":"manual"})"), "duplicate field `kind` at line 1 column 81"},
        {task_with("", R"("daily")"), "invalid type: string \"daily\", expected internally tagged enum Schedule at line 1 column 65"},
        {task_with(R"(,"follow_up":"x")"), "invalid type: string \"x\", expected struct FollowUpTask at line 1 column 91"},
        {R"("t1")", "invalid type: string \"t1\", expected struct ScheduleTask at line 1 column 4"},
        {task_with(R"(,"created_at":1.5)"), "invalid type: floating point `1.5`, expected i64 at line 1 column 92"},
        {task_with(R"(,"created_at":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 108"},
        {task_with("") + " {}", "trailing characters at line 1 column 78"},
        {R"(["a","b","c","d"])", "invalid length 4, expected struct ScheduleTask with 12 elements at line 1 column 17"},
        {task_with("", R"(["manual",1])"), "invalid length 1, expected 0 elements in sequence at line 1 column 70"},
        {task_with("", R"(["daily"])"),
         "invalid length 0, expected struct variant Schedule::Daily with 1 element at line 1 column 67"},
        {task_with("", R"(["daily","1:00","x"])"), "invalid length 2, expected 1 element in sequence at line 1 column 78"},
        {task_with("", "[]"), "missing field `kind` at line 1 column 60"},
        {task_with(R"(,"follow_up":["s",1])"),
         "invalid length 2, expected struct FollowUpTask with 4 elements at line 1 column 95"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
    // Grammar faults carry the reader's reason with the same place suffix.
    EXPECT_NE(error_of(R"({"id":"a",)").find(" at line 1 column "), std::string::npos);
    // A semantic fault before a grammar fault is the one reported.
    EXPECT_EQ(error_of(R"({"id":1, oops)"), "invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(TaskJson, AcceptedShapes) {
    // `kind` may follow the members it governs, so the reader has to keep `time` until it knows
    // the variant. An explicit null for follow_up counts as absent and is not written back.
    ScheduleTask t = ok_of(task_with(R"(,"enabled":false,"last_run_at":null,"follow_up":null)",
                                     R"({"time":"07:30","kind":"daily"})"));
    EXPECT_EQ(std::get<Daily>(t.schedule).time, "07:30");
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.follow_up, std::nullopt);
    EXPECT_EQ(write_task_json(t).find("follow_up"), std::string::npos);

    // A member that the chosen variant does not use is accepted and dropped, so it is lost on the
    // next write.
    t = ok_of(task_with("", R"({"kind":"hourly","time":"09:00"})"));
    EXPECT_TRUE(std::holds_alternative<Hourly>(t.schedule));
    EXPECT_EQ(write_task_json(t).find("09:00"), std::string::npos);

    // The reader limits weekday only to what u8 can hold, so 0 and 8 pass here while 256 is
    // refused above. The range 1–7 is a rule of validate_task.
    t = ok_of(task_with("", R"({"kind":"weekly","weekday":0,"time":"1:00"})"));
    EXPECT_EQ(std::get<Weekly>(t.schedule).weekday, 0);
    t = ok_of(task_with("", R"({"kind":"weekly","weekday":8,"time":"1:00"})"));
    EXPECT_EQ(std::get<Weekly>(t.schedule).weekday, 8);

    t = ok_of(task_with(R"(,"follow_up":{"source_session":"s","source_turn":3,"model":"m","context":null})"));
    ASSERT_TRUE(t.follow_up);
    EXPECT_EQ(t.follow_up->context, std::nullopt);
    EXPECT_EQ(write_task_json(t).find("context"), std::string::npos);

    t = ok_of(task_with("", R"(["manual"])"));
    EXPECT_TRUE(std::holds_alternative<Manual>(t.schedule));
    // The positional form needs 12 elements in the writer's member order, with null or a value for
    // follow_up in sixth place. The nested follow_up may stop after three elements because its
    // context is optional; with two it is refused, as the table above shows.
    t = ok_of(R"(["i","t","p","/c",["weekly",3,"8:00"],["s",1,"m"],"auto","all",false,5,6,"ok"])");
    EXPECT_EQ(std::get<Weekly>(t.schedule).time, "8:00");
    EXPECT_EQ(t.follow_up->model, "m");
    EXPECT_EQ(t.last_status, "ok");
    EXPECT_EQ(ok_of(" \n" + task_with("") + " \r\n\t").id, "t1");
}

TEST(TaskJson, ParsedDocumentsAcceptAKindIndex) {
    // A numeric kind counts the variants from zero in the order manual, daily, weekly, hourly,
    // interval, cron, so 1 selects Daily and 6 is the first index out of range. Only
    // parsed_document accepts the number; held_value refuses it just as the text reader does.
    // Errors from a value carry no line and column.
    auto value = json::parse(task_with("", R"({"kind":1,"time":"06:00"})"));
    ASSERT_TRUE(value);
    auto doc = read_task_value(*value, TaskSource::parsed_document);
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(std::get<Daily>(doc->schedule).time, "06:00");
    auto held = read_task_value(*value, TaskSource::held_value);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().to_string(), "invalid type: integer `1`, expected variant identifier");
    auto six = json::parse(task_with("", R"({"kind":6})"));
    ASSERT_TRUE(six);
    auto refused = read_task_value(*six, TaskSource::parsed_document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid value: integer `6`, expected variant index 0 <= i < 6");
}

TEST(TaskJson, HeldValuesNestedTooDeepAreRefusedNotRecursedInto) {
    // An unknown member is skipped, but a held value nested a hundred thousand levels deep must
    // be refused as the text reader refuses it, not walked one stack frame per level.
    auto value = json::parse(task_with(""));
    ASSERT_TRUE(value);
    // `innermost` follows the newest array, and each array receives just one child, so no later
    // insertion moves the element it points to. The finished chain is moved into the document
    // because copying it would itself recurse through the levels.
    nlohmann::ordered_json deep = nlohmann::ordered_json::array();
    nlohmann::ordered_json* innermost = &deep;
    for (int i = 0; i < 100000; ++i) innermost = &innermost->emplace_back(nlohmann::ordered_json::array());
    (*value)["owner"] = std::move(deep);
    // Both sources must enforce the depth limit, even though the deep value sits under a member
    // that is otherwise ignored.
    for (TaskSource source : {TaskSource::parsed_document, TaskSource::held_value}) {
        auto read = read_task_value(*value, source);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), "nesting deeper than 128 levels");
    }
}

TEST(TaskJson, TypeErrorConstructors) {
    EXPECT_EQ(schedule_type_error_null("internally tagged enum Schedule"),
              "invalid type: null, expected internally tagged enum Schedule");
    EXPECT_EQ(schedule_type_error_bool(true, "x"), "invalid type: boolean `true`, expected x");
    // The offending string is shown quoted and escaped, so a quote inside it cannot be mistaken
    // for the end of the value.
    EXPECT_EQ(schedule_type_error_string("a\"b", "x"), "invalid type: string \"a\\\"b\", expected x");
}

TEST(TaskJson, WrittenTasksReadBack) {
    ScheduleTask t;
    t.id = "round";
    t.title = "标题 \"quoted\"";
    t.prompt = "line1\nline2\t\x01";
    t.cwd = "/srv/x";
    t.schedule = Weekly{7, "23:59"};
    // The turn is the largest unsigned 64-bit value, which a detour through a signed integer or a
    // double would change. A follow-up beside a weekly schedule breaks a rule of validate_task,
    // yet it must survive here because reading and writing do not apply those rules.
    t.follow_up = FollowUpTask{"sess", 18446744073709551615ull, "model", std::string("ctx")};
    t.permission_mode = "accept_edits";
    t.last_run_at = -5;
    t.last_status = "failed";
    std::string text = write_task_json(t);
    auto back = read_task_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, t);
    // The variants not covered above go through the same trip; 4294967295 is the largest
    // every_minutes that u32 can hold. `1:2` passes as plain text, since the reader does not check
    // the time format.
    for (Schedule s : {Schedule{Manual{}}, Schedule{Daily{"1:2"}}, Schedule{Hourly{}}, Schedule{Interval{4294967295u}},
                       Schedule{Cron{"* * * * *"}}}) {
        t.schedule = s;
        auto again = read_task_json(write_task_json(t));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->schedule, s);
    }
}

}  // namespace
}  // namespace quorvel::schedule
