// The recall row over a persistence service: the live log of the current session, at most 60
// stored sessions, keyword ranking and time listing, limits, and the answers when nothing matches.
#include "harness/plugins/recall_row.hpp"

#include <gtest/gtest.h>

#include "harness/fixture.hpp"
#include "harness/operations.hpp"
#include "harness/toolbox.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Builds the question and the answer of one turn. Their numbers come from the turn, for example 31
// and 32 for turn 3, so they rise from turn to turn and never collide within a session.
std::vector<LogRecord> turn_records(std::uint64_t turn, std::string asked, std::string answered) {
    return {record(turn * 10 + 1, ev::UserMessage{turn, std::move(asked), {}}),
            record(turn * 10 + 2, ev::AssistantMessage{turn, 0, std::move(answered), "", {}, {}, {}})};
}

class RecallRowTest : public HarnessFixture {
protected:
    std::shared_ptr<FakePersistence> persistence = std::make_shared<FakePersistence>();
    std::shared_ptr<plexus::Toolbox> box = std::make_shared<plexus::Toolbox>(
        std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);

    void SetUp() override {
        HarnessFixture::SetUp();
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, box));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SessionPersistenceSeam>(root, persistence));
    }
    // Appends the turns to the session's log and adds the id to the listing. Use it once per id,
    // because a second call would list the same session again.
    void store(const std::string& id, std::vector<std::vector<LogRecord>> turns) {
        std::vector<LogRecord>& log = persistence->stored[id];
        for (auto& t : turns) log.insert(log.end(), t.begin(), t.end());
        persistence->listing.push_back(id);
    }
    // The row is mounted on the first call and not in SetUp, so a test can arrange the stored
    // data, the live agent or an error beforehand. `mounted_` keeps later calls from mounting it
    // again.
    kernel::ToolResult recall(const std::string& arguments) {
        if (!mounted_) {
            auto mounted = run_async(recall_row::plugin()->mount(root, {}));
            EXPECT_TRUE(mounted) << mounted.error().to_string();
            mounted_ = true;
        }
        kernel::ToolHandle tool = seams::toolbox_find(*box, "recall");
        // EXPECT is used because ASSERT would need a function that returns void.
        EXPECT_NE(tool, nullptr);
        return run_async(tool->execute(arguments, kernel::ToolContext{}));
    }

private:
    bool mounted_ = false;
};

// The number at the front of an id is read as milliseconds since 1970. The two dated sessions are
// 90,000,000 ms, or 25 hours, apart and so fall on consecutive days. The database turn contains
// neither keyword, which leaves 2 matches.
TEST_F(RecallRowTest, KeywordsRankAndTimeListsWithExcerpts) {
    store("1700000000000-a", {turn_records(1, "how do we deploy", "with the deploy script"),
                              turn_records(2, "and the database", "postgres")});
    store("1700090000000-b", {turn_records(1, "deploy again", "same deploy script")});
    store("nodate", {turn_records(1, "unrelated", "x")});

    const kernel::ToolResult ranked = recall(R"({"query":"deploy script"})");
    ASSERT_FALSE(ranked.is_error) << ranked.output;
    EXPECT_EQ(ranked.output,
              "2 matching turn(s), best first:\n"
              "\n— 2023-11-15 · session 1700090000000-b · turn 1\n  asked:  deploy again\n  answered: same deploy script\n"
              "\n— 2023-11-14 · session 1700000000000-a · turn 1\n  asked:  how do we deploy\n  answered: with the deploy script\n");

    // The order is accepted in capitals and with a trailing space, and a limit of 0 is raised to
    // 1. The session without a date sorts as the oldest.
    const kernel::ToolResult oldest = recall(R"({"order":"OLDEST ","limit":0})");
    EXPECT_EQ(oldest.output, "1 turn(s) by time, oldest first (no keywords given):\n"
                             "\n— unknown · session nodate · turn 1\n  asked:  unrelated\n  answered: x\n");
    // "old" is not a known order, so the listing falls back to newest first and shows the later
    // session.
    EXPECT_TRUE(recall(R"({"order":"old","limit":1})").output.find("session 1700090000000-b") != std::string::npos);
    // This query leaves no usable keyword, so the turns are listed by time instead of being
    // searched. The partial id "1700000" fits only the first session, since the other begins with
    // 1700090, and that session has two turns.
    EXPECT_TRUE(recall(R"({"query":"的","session":"1700000"})").output.starts_with("2 turn(s) by time, newest first"));
    EXPECT_EQ(recall(R"({"query":"nothing-like-it"})").output,
              "No past turn in this project matches “nothing-like-it”. Say so plainly rather than inventing one.");
    EXPECT_EQ(recall(R"({"session":"zz"})").output,
              "No past turn in this project is in session “zz”. Say so plainly rather than inventing one.");
}

// 253402300799999 is the last millisecond of the year 9999, so one more would need a five-digit
// year. The largest signed 64-bit value is included to check that the conversion copes with it.
TEST_F(RecallRowTest, ALeadingNumberBeyondFourDigitYearsShowsAnUnknownDate) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"253402300799999-last", "9999-12-31"},
        {"253402300800000-next", "unknown"},
        {"99999999999999999-huge", "unknown"},
        {"9223372036854775807-max", "unknown"},
    };
    for (const auto& [id, day] : cases) store(id, {turn_records(1, "asked in " + id, "a")});
    // The limit must be at least the number of cases, as the default of 6 would hide entries if
    // the table grew.
    const std::string listing = recall(R"({"limit":10})").output;
    for (const auto& [id, day] : cases)
        EXPECT_NE(listing.find("\n— " + day + " · session " + id + " · turn 1\n"), std::string::npos) << id << "\n" << listing;
}

// All turns sit in one session, so the counts show that the limit applies to turns and not to
// sessions. Forty turns exceed both the default of 6 and the cap of 30, and each question of 161
// characters is one over the excerpt length.
TEST_F(RecallRowTest, LimitsAndCuts) {
    std::vector<std::vector<LogRecord>> many;
    for (std::uint64_t t = 1; t <= 40; ++t) many.push_back(turn_records(t, std::string(161, 'q'), "a"));
    store("1700000000000-a", std::move(many));
    // Every listed turn starts with a line break and a dash, so counting those headers counts the
    // turns.
    auto count_turns = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find("\n— "); at != std::string::npos; at = text.find("\n— ", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count_turns(recall("{}").output), 6u);
    EXPECT_EQ(count_turns(recall(R"({"limit":100})").output), 30u);
    EXPECT_NE(recall(R"({"limit":1})").output.find("  asked:  " + std::string(160, 'q') + "…\n"), std::string::npos);
    // A limit of the wrong type is reported as an error instead of being replaced by the default.
    EXPECT_TRUE(recall(R"({"limit":"x"})").output.starts_with("recall: invalid arguments: "));
}

// The live and the stored session share one id, and both mention caching. The stored text would
// match the query too, so its absence shows that the stored copy was passed over in favour of the
// live log.
TEST_F(RecallRowTest, TheCurrentSessionComesFromItsLiveLogOnly) {
    AgentRef agent = make("1700000000000-live");
    commit(agent, ev::UserMessage{1, "live question about caching", {}});
    commit(agent, ev::AssistantMessage{1, 0, "live answer", "", {}, {}, {}});
    store("1700000000000-live", {turn_records(1, "stale stored copy about caching", "old")});
    const kernel::ToolResult result = recall(R"({"query":"caching"})");
    EXPECT_NE(result.output.find("live question about caching"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("stale stored copy"), std::string::npos) << result.output;
}

// The failure is set before the first recall, yet mounting still succeeds: the listing error
// appears in the tool's result, on each of the two calls.
TEST_F(RecallRowTest, ErrorsOfTheService) {
    persistence->list_error = Error(ErrorKind::other, "disk gone");
    EXPECT_EQ(recall("{}").output, "recall: cannot list sessions: disk gone");
    EXPECT_TRUE(recall("{}").is_error);
}

}  // namespace
}  // namespace quorvel::harness
