// History search: query terms in several scripts, the non-overlapping occurrence count, ranking
// ties, and the recall answer's layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <limits>

#include "capabilities/search/history_terms.hpp"
#include "capabilities/search/turn_ranker.hpp"
#include "support/utc_zone.hpp"

namespace quorvel::capabilities::search {
namespace {

using Terms = std::vector<std::string>;

// Latin words are lower-cased and keep their hyphen, while Chinese, Japanese and Korean runs
// become overlapping pairs of characters: 数据库 gives 数据 and 据库. A change of script splits a run, as
// in api编程, and repeated terms are kept once. The filler 关于 is dropped, yet 的数 stays whole.
TEST(TokenizeQuery, TermsOfEachScript) {
    const std::vector<std::pair<std::string, Terms>> cases = {
        {"Fix Login-Page", {"fix", "login-page"}},
        {"的", {}},
        {"数据库", {"数据", "据库"}},
        {"关于数据库", {"数据", "据库"}},
        {"的数", {"的数"}},
        {"api编程", {"api", "编程"}},
        {"हिंदी", {"हिंदी"}},
        {"cache cache", {"cache"}},
        {"データ 검색어", {"デー", "ータ", "검색", "색어"}},
        {"数据库\u3000和 日志！", {"数据", "据库", "日志"}},
        {"  \t ", {}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(tokenize_query(query), expected) << query;
}

// The search resumes after the end of a match: "aaaa" has "aa" at 0 and 2, which is 2 and not the
// 3 of an overlapping count. An empty term counts 0.
TEST(CountOccurrences, LeftToRightWithoutOverlap) {
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
    EXPECT_EQ(count_occurrences("abc", ""), 0u);
    EXPECT_EQ(count_occurrences("数据数据", "数据"), 2u);
}

RecallHit turn(std::string session, std::int64_t ts, std::string user, std::string answer = "") {
    RecallHit hit;
    hit.session_id = std::move(session);
    hit.ts = ts;
    hit.user = std::move(user);
    hit.assistant = std::move(answer);
    return hit;
}

// The ranker returns pointers to hits, so the user texts are copied out while the turns are still
// alive.
std::vector<std::string> ranked_users(const std::vector<RecallHit>& turns, Terms terms, std::size_t limit = 10) {
    std::vector<std::string> out;
    for (const RecallHit* hit : KeywordTurnRanker().rank(turns, RecallQuery{std::move(terms), limit}))
        out.push_back(hit->user);
    return out;
}

// The number of different terms found outranks their frequency: fifty times "alpha" loses to one
// "alpha beta".
TEST(KeywordTurnRanker, OrderOfTermsOccurrencesDensityTimeAndGivenOrder) {
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "alpha ";
    std::vector<RecallHit> turns = {turn("s", 1, fifty), turn("s", 1, "alpha beta")};
    EXPECT_EQ(ranked_users(turns, {"alpha", "beta"}), (std::vector<std::string>{"alpha beta", fifty}));

    // Both turns hold the term once, so the shorter text wins by density.
    turns = {turn("s", 1, "aa long text here"), turn("s", 1, "aa short")};
    EXPECT_EQ(ranked_users(turns, {"aa"}), (std::vector<std::string>{"aa short", "aa long text here"}));
    // The three texts are equally long, so time decides: 5 comes before 1, and the two turns at 5
    // keep their given order.
    turns = {turn("s", 1, "first aa"), turn("s", 5, "later aa"), turn("s", 5, "again aa")};
    EXPECT_EQ(ranked_users(turns, {"aa"}), (std::vector<std::string>{"later aa", "again aa", "first aa"}));

    EXPECT_TRUE(ranked_users(turns, {"zz"}).empty());
    EXPECT_TRUE(ranked_users(turns, {"aa"}, 0).empty());
    // Terms must already be lower-case, as tokenize_query makes them; a capitalised term does not
    // match even the identical text.
    EXPECT_TRUE(ranked_users({turn("s", 1, "Alpha")}, {"Alpha"}).empty());
    EXPECT_EQ(ranked_users(turns, {"aa"}, 1).size(), 1u);

    // Tool output is searched too, and without regard to its case.
    RecallHit tool_only = turn("s", 1, "unrelated");
    tool_only.tools.push_back(session::ToolRecord{"bash", "{}", "found NEEDLE in log", false});
    EXPECT_EQ(ranked_users({turn("s", 2, "other"), tool_only}, {"needle"}), (std::vector<std::string>{"unrelated"}));
}

TEST(FormatMatches, LayoutCutsAndEmptyAnswers) {
    // The timestamp is printed in local time, so the zone is pinned to get 22:13.
    quorvel::testing::UtcZone utc;
    RecallHit hit = turn("0123456789abcdef", 1700000000000, std::string(200, 'u'), "line one\nline two");
    hit.undone = true;
    // A text of exactly 140 characters is not cut, and a given iso text is printed instead of the
    // timestamp.
    RecallHit exact = turn("short", std::numeric_limits<std::int64_t>::max(), std::string(140, 'x'), "ok");
    exact.iso = "sometime";
    const std::string answer = format_matches({&hit, &exact}, "Found {n} turns", std::nullopt);
    EXPECT_EQ(answer, "Found 2 turns (project-local):\n[session 01234567 · 2023-11-14 22:13 (undone)] " +
                          std::string(140, 'u') + "…\n    line one line two\n[session short · sometime] " +
                          std::string(140, 'x') + "\n    ok\n");
    EXPECT_EQ(format_matches({}, "h", std::nullopt), "No matching turns found in this project's history.");
    EXPECT_EQ(format_matches({}, "h", "abc"), "No turns found for session abc in this project's history.");
}

}  // namespace
}  // namespace quorvel::capabilities::search
