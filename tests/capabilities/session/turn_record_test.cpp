// Turn records: defaults and key order, what makes a transcript line unreadable, and the
// version check readers apply.
#include "capabilities/session/turn_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;

constexpr std::string_view kMinimalTurn =
    R"({"ts":5,"iso":"","session_id":"s","turn_id":2,"user":"u","assistant":"a","usage":{"prompt":1,"completion":2}})";

TEST(TurnRecordCodec, MinimalLineDefaultsAndKeyOrder) {
    auto record = decode_turn_record(kMinimalTurn);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->v, 0u);
    EXPECT_FALSE(record->started_at);
    EXPECT_FALSE(record->undone);
    EXPECT_TRUE(record->reasoning.empty() && record->tools.empty());
    EXPECT_EQ(record->usage, (UsageRecord{1, 2, 0}));
    EXPECT_EQ(to_json(*record).dump(),
              R"({"v":0,"ts":5,"iso":"","session_id":"s","turn_id":2,"undone":false,"user":"u","assistant":"a",)"
              R"("tools":[],"usage":{"prompt":1,"completion":2,"cached":0}})");

    TurnRecord full = *record;
    full.started_at = -3;
    full.reasoning = "r";
    full.tools = {ToolRecord{"bash", "{}", "out", false}};
    EXPECT_EQ(to_json(full).dump(),
              R"({"v":0,"started_at":-3,"ts":5,"iso":"","session_id":"s","turn_id":2,"undone":false,"user":"u",)"
              R"("assistant":"a","reasoning":"r","tools":[{"name":"bash","args":"{}","result":"out","is_error":false}],)"
              R"("usage":{"prompt":1,"completion":2,"cached":0}})");
    EXPECT_EQ(*decode_turn_record(to_json(full).dump()), full);
}

TEST(TurnRecordCodec, LinesReadAndRefused) {
    auto with = [](std::string_view replace, std::string_view by) {
        std::string line(kMinimalTurn);
        line.replace(line.find(replace), replace.size(), by);
        return line;
    };
    auto null_start = decode_turn_record(with(R"("ts":5)", R"("started_at":null,"ts":-5)"));
    ASSERT_TRUE(null_start) << null_start.error().to_string();
    EXPECT_FALSE(null_start->started_at);
    EXPECT_EQ(null_start->ts, -5);
    EXPECT_EQ(to_json(*null_start).dump().find("started_at"), std::string::npos);

    auto no_flag = decode_turn_record(with(R"("user")", R"("tools":[{"name":"n","args":"","result":""}],"user")"));
    ASSERT_TRUE(no_flag) << no_flag.error().to_string();
    EXPECT_FALSE(no_flag->tools.at(0).is_error);

    for (const std::string& bad : {
             with(R"("user")", R"("tools":[{"name":"n","args":""}],"user")"),
             with(R"("turn_id":2)", R"("turn_id":-2)"),
             with(R"("prompt":1)", R"("prompt":4294967296)"),
             with(R"("ts":5,)", ""),
             with(R"("ts":5)", R"("ts":5,"ts":6)"),
             std::string(kMinimalTurn) + " x",
         }) {
        EXPECT_FALSE(decode_turn_record(bad)) << bad;
    }
}

TEST(TurnRecordCodec, TranscriptLineCheck) {
    const std::filesystem::path path = "/sessions/p/s.jsonl";
    std::string v1(kMinimalTurn);
    v1.insert(1, R"("v":1,)");
    EXPECT_TRUE(read_transcript_line(path, v1));

    std::string v2(kMinimalTurn);
    v2.insert(1, R"("v":2,)");
    auto newer = read_transcript_line(path, v2);
    ASSERT_FALSE(newer);
    const auto* schema = store_error_as<store_err::FutureSchema>(newer.error());
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->kind, "transcript record");
    EXPECT_EQ(schema->found, 2u);
    EXPECT_EQ(schema->supported, 1u);

    auto broken = read_transcript_line(path, "{");
    ASSERT_FALSE(broken);
    const auto* corrupt = store_error_as<store_err::Corrupt>(broken.error());
    ASSERT_NE(corrupt, nullptr);
    EXPECT_EQ(corrupt->kind, "transcript record");
    EXPECT_TRUE(corrupt->message.starts_with("/sessions/p/s.jsonl: invalid JSON")) << corrupt->message;
}

}  // namespace
}  // namespace quorvel::capabilities::session
