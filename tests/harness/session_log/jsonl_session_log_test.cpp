// The JSON Lines store's answers: summaries, loads, the project listing and a session's children,
// over files laid out by hand.
#include "harness/session_log/jsonl_session_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness/fixture.hpp"
#include "harness/session_log/log_files.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::harness::session_log {
namespace {

namespace jev = kernel::session::ev;
using quorvel::harness::testing::run_async;

// Builds the line by hand so the reader is tested apart from the writer. The parent key is left
// out when empty, while inherited is always written. The id goes in unescaped, so it must not hold
// quotes or backslashes.
std::string jsonl_header_line(const std::string& id, std::uint32_t version = 15, std::uint64_t inherited = 0,
                        const std::string& parent = "") {
    std::string fields = "\"version\":" + std::to_string(version) + ",\"id\":\"" + id + "\",\"created_at\":7";
    if (!parent.empty()) fields += ",\"parent\":\"" + parent + "\"";
    fields += ",\"inherited\":" + std::to_string(inherited);
    return "{\"header\":{" + fields + "}}\n";
}

// The time is derived from the sequence number, so entry 1 is expected back with time 10. The
// event must already be JSON text, as it is pasted in as it stands.
std::string jsonl_event_line(std::uint64_t seq, const std::string& event) {
    return "{\"seq\":" + std::to_string(seq) + ",\"at\":" + std::to_string(seq * 10) + ",\"event\":" + event + "}\n";
}

std::string titled(const std::string& title) {
    return "{\"kind\":\"titled\",\"turn\":1,\"title\":\"" + title + "\",\"user_set\":false}";
}
const std::string kTurnStart = "{\"kind\":\"turn_start\",\"turn\":1}";

class JsonlStore : public ::testing::Test {
protected:
    quorvel::testing::ScratchTree tree;
    // Members are initialised in the order declared: the settings need the tree's path and the log
    // needs the settings, so these three must keep their order.
    LogSettings settings{tree / "root", "proj"};
    JsonlSessionLog log{settings};

    // Takes the name from file_name(), so ids that need a hash land where the store will look for
    // them.
    void lay(const std::string& id, const std::string& text) { tree.file("root/proj/" + file_name(id), text); }
    // Two layers are flattened here: a failed read is reported as a test failure and then returned
    // as nullopt, while a session that does not exist is a success holding nullopt.
    std::optional<plexus::SessionLogSummary> summary(const std::string& id) {
        auto got = run_async(log.summary(id));
        EXPECT_TRUE(got) << got.error().to_string();
        return got ? *got : std::nullopt;
    }
    std::vector<std::string> listed() {
        auto got = run_async(log.list_sessions());
        EXPECT_TRUE(got);
        return got ? *got : std::vector<std::string>{};
    }
};

TEST_F(JsonlStore, SummariesCountTurnsAndTakeTheTitlePastTheInheritedPrefix) {
    // An unknown session is an empty answer and not an error; the helper would report an error by
    // itself.
    EXPECT_EQ(summary("nobody"), std::nullopt);

    lay("header-only", jsonl_header_line("header-only"));
    auto bare = summary("header-only");
    ASSERT_TRUE(bare);
    ASSERT_TRUE(bare->header);
    EXPECT_EQ(bare->header->id, "header-only");
    EXPECT_EQ(bare->title, std::nullopt);
    EXPECT_EQ(bare->turns, 0u);
    EXPECT_EQ(bare->events, 0u);
    EXPECT_TRUE(run_async(log.load_records("header-only"))->empty());

    // Three inherited entries: the title among them is the parent's, not this session's.
    lay("fork", jsonl_header_line("fork", 15, 3, "base") + jsonl_event_line(1, kTurnStart) + jsonl_event_line(2, titled("parent's")) +
                    jsonl_event_line(3, kTurnStart) + jsonl_event_line(4, "{\"kind\":\"turn_end\",\"turn\":2,\"stop\":\"Stopped\"}"));
    auto fork = summary("fork");
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->title, std::nullopt);
    // Inheritance limits only the title search. The turn starts at entries 1 and 3 both count,
    // giving two turns, and all four entries count as events.
    EXPECT_EQ(fork->turns, 2u);
    EXPECT_EQ(fork->events, 4u);

    // Without a header the search starts at the first entry; the last title wins.
    lay("headless", jsonl_event_line(1, titled("first")) + jsonl_event_line(2, titled("second")) + jsonl_event_line(3, kTurnStart));
    auto headless = summary("headless");
    ASSERT_TRUE(headless);
    EXPECT_EQ(headless->header, std::nullopt);
    EXPECT_EQ(headless->title, std::optional<std::string>("second"));
    // The two title entries add no turns; only the one turn_start does.
    EXPECT_EQ(headless->turns, 1u);
}

TEST_F(JsonlStore, LoadReadsEntriesAndNamesTheBadLine) {
    // The second entry has no seq key. It is still loaded, with 0 in its place and its own time of
    // 5.
    lay("s", jsonl_header_line("s") + jsonl_event_line(1, kTurnStart) + "{\"at\":5,\"event\":" + kTurnStart + "}\n");
    auto loaded = run_async(log.load_records("s"));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, (std::vector<LogRecord>{{jev::TurnStart{1}, 1, 10}, {jev::TurnStart{1}, 0, 5}}));

    lay("bad", jsonl_header_line("bad") + jsonl_event_line(1, kTurnStart) + "{\"seq\":2,\"at\":3}\n");
    auto bad = run_async(log.load_records("bad"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with(session_file(settings, "bad").string() + ":3: "))
        << bad.error().to_string();
    // The summary fails on the same line and does not count around it.
    auto bad_summary = run_async(log.summary("bad"));
    EXPECT_FALSE(bad_summary);
}

TEST_F(JsonlStore, AFlatOnlySessionIsReadAndCreateLeavesItAlone) {
    const std::string text = jsonl_header_line("flat") + jsonl_event_line(1, kTurnStart);
    // Laid directly under the root, outside the project folder, which is what makes it a
    // flat-layout log.
    const auto flat = tree.file("root/flat.jsonl", text);
    auto header = run_async(log.read_header("flat"));
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->id, "flat");
    EXPECT_EQ(run_async(log.load_records("flat"))->size(), 1u);
    // Creating succeeds because the session already has a log; the check below shows that no
    // second file appeared in the project folder.
    ASSERT_TRUE(run_async(log.create(kernel::session::SessionHeader{15, "flat", 9, {}, {}, 0, {}, {}})));
    EXPECT_FALSE(path_exists(session_file(settings, "flat")));
    EXPECT_EQ(listed(), std::vector<std::string>{});  // the flat layout is not listed
    // The reported location is the project path even while the log still sits in the flat place.
    EXPECT_EQ(log.log_location("flat"), std::optional<std::string>(session_file(settings, "flat").string()));
}

TEST_F(JsonlStore, ListingGivesGreatestFirstAndKeepsUnreadableHeaders) {
    lay("100-a", jsonl_header_line("100-a"));
    lay("300-c", jsonl_header_line("300-c", 16));  // too new to read, still listed
    lay("200-b", jsonl_header_line("200-b", 15, 0, "100-a"));
    lay("a b/c", jsonl_header_line("a b/c", 15, 0, "100-a"));
    lay("a_b/c", jsonl_header_line("a_b/c"));
    // Neither this name nor the next ends in .jsonl, so both must stay out of the listing.
    tree.file("root/proj/notes.txt", "x");
    tree.file("root/proj/x.jsonl.bak", "x");

    // Reading this header directly is an error, yet below neither the listing nor the children
    // lookup fails because of it.
    auto version = run_async(log.read_header("300-c"));
    ASSERT_FALSE(version);
    EXPECT_NE(version.error().to_string().find("session format 16 is newer than this build reads (15)"), std::string::npos);

    // Ids are compared by their characters: letters sort above digits, and '_' above a space, so
    // "a_b/c" comes before "a b/c". The names are the original ids, not the sanitized file stems.
    EXPECT_EQ(listed(), (std::vector<std::string>{"a_b/c", "a b/c", "300-c", "200-b", "100-a"}));
    auto children = run_async(log.list_children("100-a"));
    ASSERT_TRUE(children);
    std::vector<std::string> ids;
    for (const auto& h : *children) ids.push_back(h.id);
    // Only headers naming 100-a as parent are returned, in the same greatest-first order.
    EXPECT_EQ(ids, (std::vector<std::string>{"a b/c", "200-b"}));

    // Every listed id reads back its own file.
    for (const std::string& id : listed()) {
        // Its header is the one that cannot be read, as checked above.
        if (id == "300-c") continue;
        auto h = run_async(log.read_header(id));
        ASSERT_TRUE(h && *h) << id;
        EXPECT_EQ((*h)->id, id);
    }
}

// Both ids sanitize to a_b_c, and only the hash added to the file name keeps them apart. An append
// to one must leave the other empty.
TEST_F(JsonlStore, TwoIdsThatSanitizeAlikeKeepTwoLogs) {
    ASSERT_TRUE(run_async(log.create(kernel::session::SessionHeader{15, "a b/c", 1, {}, {}, 0, {}, {}})));
    ASSERT_TRUE(run_async(log.create(kernel::session::SessionHeader{15, "a_b/c", 2, {}, {}, 0, {}, {}})));
    ASSERT_TRUE(run_async(log.append("a b/c", {LogRecord{jev::TurnStart{1}, 1, 1}})));
    EXPECT_EQ(run_async(log.load_records("a b/c"))->size(), 1u);
    EXPECT_TRUE(run_async(log.load_records("a_b/c"))->empty());
    // The time 2 comes from the second create, so that call wrote its own header and did not
    // settle for the first session's file.
    EXPECT_EQ((*run_async(log.read_header("a_b/c")))->created_at, 2u);
}

// The first append moves a flat-layout log into the project folder while a reader may be looking
// for it; the reader finds it in one place or the other, never nowhere.
TEST_F(JsonlStore, AReaderRacingTheMoveOfAFlatLogStillFindsIt) {
    // Plain counters are enough: only the reader thread changes them, and they are read after it
    // is joined.
    std::size_t empty_loads = 0, failed_loads = 0, loads = 0;
    // A log moves only once, so each round lays a fresh flat file under a new id to get another
    // chance at the race.
    for (int round = 0; round < 150; ++round) {
        const std::string id = "flat" + std::to_string(round);
        tree.file("root/" + id + ".jsonl", jsonl_header_line(id) + jsonl_event_line(1, kTurnStart));
        std::atomic<bool> started{false}, moved{false};
        std::thread reader([&] {
            // The loop body runs at least once, so each round makes a load even if the move is
            // over before the reader gets going.
            do {
                started = true;
                auto entries = log.load_now(id);
                ++loads;
                if (!entries) ++failed_loads;
                else if (entries->empty()) ++empty_loads;
            } while (!moved);
        });
        while (!started) std::this_thread::yield();
        ASSERT_TRUE(write_events(settings, id, {LogRecord{jev::TurnStart{2}, 2, 2}}));
        moved = true;
        // The reader refers to this round's id and flags, so it must be finished before they go
        // out of scope.
        reader.join();
    }
    EXPECT_EQ(empty_loads, 0u) << "of " << loads;
    EXPECT_EQ(failed_loads, 0u) << "of " << loads;
}

}  // namespace
}  // namespace quorvel::harness::session_log
