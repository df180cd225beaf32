// Session queries, list lines and the recovery helpers' texts.
#include "capabilities/session/session_lookup.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "capabilities/session/store_error.hpp"
#include "capabilities/session/transcript_time.hpp"

namespace quorvel::capabilities::session {
namespace {

// Exercises the lookup of a session by full id or prefix, the lines of the session list, and two
// text helpers used in recovery. A query is checked for form first, then matched exactly, then by
// prefix, and more than one prefix match is an error that carries the candidates. Each entry gets
// its own bucket, so the bucket tells which entry was found.
CatalogEntry lookup_entry(std::string id, std::string bucket) {
    CatalogEntry entry;
    entry.id = std::move(id);
    entry.project_bucket = std::move(bucket);
    return entry;
}

TEST(ResolveSessionQuery, ChecksTheQueryThenMatchesExactlyOrByPrefix) {
    // "abc" is both an id and the beginning of "abcdef", and "xy" begins two ids without being
    // one. The last id has 128 bytes, the longest query accepted.
    const std::vector<CatalogEntry> entries = {
        lookup_entry("abc", "p1"), lookup_entry("abcdef", "p2"), lookup_entry("xy1", "p3"), lookup_entry("xy2", "p4"),
        lookup_entry(std::string(128, 'q'), "p5")};
    struct Case {
        std::string query;
        std::string expected;  // bucket of the entry found, "none", an invalid id's reason or the error text
    };
    // A well-formed query without a match is "none" and not an error. 128 bytes pass and 129 fail.
    // The last two cases are control characters: DEL, and U+0085 written as two UTF-8 bytes.
    const Case cases[] = {
        {"abc", "p1"},  // exact match wins over the longer id it begins
        {"abcd", "p2"},
        {"xy1", "p3"},
        {"zz", "none"},
        {std::string(128, 'q'), "p5"},
        {"xy", "session query \"xy\" is ambiguous across 2 locations"},
        {"", "query must not be empty"},
        {std::string(129, 'q'), "query exceeds the maximum byte length"},
        {"ab:c", "query contains a path separator or filesystem-reserved character"},
        {"..", "query contains a path separator or filesystem-reserved character"},
        {".", "query contains a path separator or filesystem-reserved character"},
        {"a/b", "query contains a path separator or filesystem-reserved character"},
        {"a\\b", "query contains a path separator or filesystem-reserved character"},
        {"a|b", "query contains a path separator or filesystem-reserved character"},
        {"a\x7f", "query contains a path separator or filesystem-reserved character"},
        {"a\xc2\x85", "query contains a path separator or filesystem-reserved character"},
    };
    for (const Case& c : cases) {
        auto got = resolve_session_query(entries, c.query);
        // Folds three outcomes into one string: the error text, the bucket of the entry found, or
        // "none". For an invalid id, the bare reason then replaces the full text.
        std::string seen = !got ? got.error().to_string() : *got ? (*got)->project_bucket : "none";
        if (!got)
            if (const auto* invalid = store_error(got.error())->as<store_err::InvalidId>()) seen = invalid->reason;
        EXPECT_EQ(seen, c.expected) << c.query;
    }
}

TEST(ResolveSessionQuery, AmbiguityCarriesEveryCandidate) {
    const std::vector<CatalogEntry> entries = {lookup_entry("s-1", "a"), lookup_entry("s-2", "b"),
                                               lookup_entry("t-1", "c")};
    auto got = resolve_session_query(entries, "s-");
    ASSERT_FALSE(got);
    const SessionStoreError* store = store_error(got.error());
    ASSERT_NE(store, nullptr);
    const auto* ambiguous = store->as<store_err::AmbiguousId>();
    ASSERT_NE(ambiguous, nullptr);
    EXPECT_EQ(ambiguous->query, "s-");
    // Candidates come in catalogue order with their buckets, and "t-1" is left out because it does
    // not begin with the query.
    EXPECT_EQ(ambiguous->matches, (std::vector<CatalogLocation>{{"s-1", "a"}, {"s-2", "b"}}));
}

TEST(SessionListLine, FiltersByTitleAndStopsAtTheLimit) {
    auto meta = [](std::string id, std::string name, std::int64_t updated, std::uint32_t turns) {
        SessionMeta m;
        m.id = std::move(id);
        m.name = std::move(name);
        m.updated_at = updated;
        m.turn_count = turns;
        return m;
    };
    // The largest possible time cannot be turned into a date, so its line shows "?" where the
    // others show minutes.
    const std::vector<SessionMeta> metas = {meta("s1", "Fix Parser", std::numeric_limits<std::int64_t>::max(), 3),
                                            meta("s2", "docs", 0, 1), meta("s3", "parser tests", 0, 7)};
    // The lower-case query finds "Fix Parser", so titles are lowered before comparing. The
    // expected time comes from local_minutes itself, which keeps the test independent of the time
    // zone.
    EXPECT_EQ(session_list_line(metas, std::string("parser"), 20),
              (std::vector<std::string>{"  • Fix Parser  ·  ?  ·  3 turns  ·  id s1",
                                        "  • parser tests  ·  " + *local_minutes(0) + "  ·  7 turns  ·  id s3"}));
    // Three sessions qualify without a filter, and the limit of 2 cuts the list.
    EXPECT_EQ(session_list_line(metas, std::nullopt, 2).size(), 2u);
    EXPECT_TRUE(session_list_line(metas, std::string("Parser"), 20).empty()) << "the query is compared as given";
}

TEST(RecoveryHelpers, PendingNamesAndSummaryText) {
    const std::vector<std::string> calls = {"c1", "c2", "c3", "c4"};
    const std::set<std::string> answered = {"c2"};
    const std::map<std::string, std::string> names = {{"c1", "bash"}, {"c2", "read_file"}, {"c4", "grep"}};
    // c2 is answered and drops out, c3 has no known name and becomes "tool", and the order of the
    // calls is kept.
    EXPECT_EQ(pending_tool_names(calls, answered, names), (std::vector<std::string>{"bash", "tool", "grep"}));

    const std::string long_line = std::string(50, 'a') + "\n\t" + std::string(50, 'b');
    // Control characters are removed before the cut: the 102 characters lose the line end and the
    // tab, and the first 80 of the remaining 100 are kept, 50 of one letter and 30 of the other.
    EXPECT_EQ(summary_text(long_line), std::string(50, 'a') + std::string(30, 'b'));
    EXPECT_EQ(summary_text("x\xc2\x9fy\x7f"), "xy");
}

}  // namespace
}  // namespace quorvel::capabilities::session
