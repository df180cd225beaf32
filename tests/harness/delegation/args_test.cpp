// The delegation tools' argument records read from the model's JSON text.
#include <gtest/gtest.h>

#include "harness/subagent/args.hpp"
#include "harness/team/args.hpp"

namespace quorvel::harness {
namespace {

// Reads the JSON arguments of the team and task tools and checks which fields are filled, which
// stay absent and what a refusal says. Both readers accept an object with named keys or an array
// in field order. Optional fields that are missing or null come back absent, so the tests look at
// presence as well as value. A refusal is returned as an error whose text is searched for the
// expected part.
TEST(TeamArgsReader, OnlyActionLeavesEveryOtherFieldAbsent) {
    auto args = team::parse_args(R"({"action":"status"})");
    ASSERT_TRUE(args) << args.error().to_string();
    EXPECT_EQ(args->action, "status");
    EXPECT_FALSE(args->name || args->role || args->task || args->text || args->model || args->effort || args->scope);
}

TEST(TeamArgsReader, FieldsByKeyAndByPosition) {
    // The keys are out of order, one is unknown and holds a nested object, and there is space
    // around the whole text; none of this may disturb the fields that are known.
    auto by_key = team::parse_args(
        R"( {"scope":[],"name":"ana","unknown":{"x":1},"role":"tester","effort":null,"action":"spawn","model":"m2"} )");
    ASSERT_TRUE(by_key) << by_key.error().to_string();
    EXPECT_EQ(by_key->action, "spawn");
    EXPECT_EQ(by_key->name, "ana");
    EXPECT_EQ(by_key->role, "tester");
    EXPECT_EQ(by_key->model, "m2");
    EXPECT_FALSE(by_key->effort) << "null reads as absent";
    ASSERT_TRUE(by_key->scope) << "an empty list is not an absent one";
    EXPECT_TRUE(by_key->scope->empty());

    // The positions are action, name, role, task, text, model, effort and scope. A null keeps a
    // place, so "hi" in fifth position lands in `text`.
    auto by_position = team::parse_args(R"(["message", "bo", null, null, "hi", null, "high", ["src/**", "docs/*.md"]])");
    ASSERT_TRUE(by_position) << by_position.error().to_string();
    EXPECT_EQ(by_position->action, "message");
    EXPECT_EQ(by_position->name, "bo");
    EXPECT_FALSE(by_position->role);
    EXPECT_EQ(by_position->text, "hi");
    EXPECT_EQ(by_position->effort, "high");
    EXPECT_EQ(by_position->scope, (std::vector<std::string>{"src/**", "docs/*.md"}));

    // An array may stop early, and the fields past its end are absent. An empty array is still
    // refused, because the action itself is required.
    auto shortest = team::parse_args(R"(["list"])");
    ASSERT_TRUE(shortest);
    EXPECT_EQ(shortest->action, "list");
    EXPECT_FALSE(shortest->scope);
}

// The columns count from 1. The object fills columns 1 to 19, so a second object directly after it
// is reported at column 20. In the other text the word begins at 21, but the error points at 23,
// its third letter.
TEST(TeamArgsReader, RefusalsCarryTheReadersMessage) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"name":"ana"})", "missing field `action`"},
        {R"({"action":null})", "invalid type: null, expected a string"},
        {R"({"action":"status"} trailing)", "expected end of input at line 1 column 23"},
        {R"({"action":"status"}{})", "expected end of input at line 1 column 20"},
        {R"({"action":"a","action":"b"})", "duplicate field `action`"},
        {R"({"action":"a","scope":"src"})", "invalid type: string \"src\", expected a sequence"},
        {R"({"action":"a","scope":["src",3]})", "invalid type: integer `3`, expected a string"},
        {R"("status")", "invalid type: string \"status\", expected struct TeamArgs"},
        {"42", "invalid type: integer `42`, expected struct TeamArgs"},
        {"[]", "invalid length 0, expected struct TeamArgs with 8 elements"},
        {R"(["a",null,null,null,null,null,null,null,null])", "invalid length 9, expected struct TeamArgs with 8 elements"},
        {"", "unexpected end of input"},
    };
    for (const Case& c : cases) {
        auto args = team::parse_args(c.text);
        ASSERT_FALSE(args) << c.text;
        EXPECT_NE(args.error().to_string().find(c.message), std::string::npos)
            << c.text << " → " << args.error().to_string();
    }
}

// The outer object is itself one level. 127 arrays inside it reach exactly 128 and pass, while 128
// arrays make 129 and fail. The arrays sit under an unknown key, so the limit holds for values
// that no field takes.
TEST(TeamArgsReader, NestingDeeperThan128LevelsIsRefused) {
    auto nested = [](int depth) {
        return R"({"action":"a","unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(team::parse_args(nested(127)));
    EXPECT_FALSE(team::parse_args(nested(128)));
}

// The same rules apply to a record of five fields with `task` as the required one, so each refusal
// names that field or that record.
TEST(TaskArgsReader, ReadsAsTheTeamRecordDoes) {
    auto args = subagent::parse_task_args(R"({"task":"fix the build","effort":"low","description":"build"})");
    ASSERT_TRUE(args) << args.error().to_string();
    EXPECT_EQ(args->task, "fix the build");
    EXPECT_EQ(args->effort, "low");
    EXPECT_EQ(args->description, "build");
    EXPECT_FALSE(args->instructions || args->model);

    auto by_position = subagent::parse_task_args(R"(["t", "be brief"])");
    // Two elements fill `task` and `instructions`, which fixes the order of the first two
    // positions.
    ASSERT_TRUE(by_position);
    EXPECT_EQ(by_position->instructions, "be brief");

    struct Case {
        const char* text;
        const char* message;
    } refused[] = {
        {R"({"instructions":"x"})", "missing field `task`"},
        {"[true]", "invalid type: boolean `true`, expected a string"},
        {"null", "invalid type: null, expected struct TaskArgs"},
        {R"(["t",null,null,null,null,null])", "invalid length 6, expected struct TaskArgs with 5 elements"},
    };
    for (const Case& c : refused) {
        auto read = subagent::parse_task_args(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().to_string().find(c.message), std::string::npos) << c.text << " → " << read.error().to_string();
    }
}

}  // namespace
}  // namespace quorvel::harness
