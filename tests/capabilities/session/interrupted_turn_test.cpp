// Interrupted-turn recovery over small hand-written logs: what is appended, the summary, and
// that a second run appends nothing.
#include "capabilities/session/interrupted_turn.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session::interrupted_turn_test {

using namespace testing;
using kernel::session::InjectionOrigin;
using kernel::session::NoticeKind;
using kernel::session::SessionEvent;
namespace ev = kernel::session::ev;
namespace fs = std::filesystem;
using Events = std::vector<SessionEvent>;

// Each table row copies a stored event log into a fresh folder, takes the session's lease, runs
// recover_interrupted_turn and compares the log before and after. The helpers build the expected
// side: one makes the summary, others the stubbed tool results and the closing events, and a last
// one joins the lists in log order. One summary string serves both as the expected return value
// and as the text of the expected notice. A second test covers failures by error type, checking
// where a log exists that its bytes stay the same.
const fs::path kRecoveryFixtures = fs::path(QUORVEL_SOURCE_DIR) / "tests/capabilities/session/fixtures/recovery";

// The text is compared for equality, so wording and line breaks must match exactly. Rows that name
// tools add their own lines after this one.
std::string counts(int replies, int results, int unknown) {
    return std::string(kInterruptedTurnNotice) + "\n恢复摘要：已保存回复 " + std::to_string(replies) + " 段，工具结果 " +
           std::to_string(results) + " 条，结果未知 " + std::to_string(unknown) + " 项。";
}

// The three events every repair ends with.
Events closing(std::uint64_t turn, const std::string& summary) {
    // Order matters because the table compares appended events by position. The injected reminder
    // carries only the fixed notice, while the notice event carries the full summary with its
    // counts.
    return {ev::Injected{turn, std::string(kInterruptedTurnNotice), InjectionOrigin::simple(InjectionOrigin::Kind::Reminder)},
            ev::Notice{turn, NoticeKind::SessionInterrupted, summary, std::nullopt},
            ev::TurnEnd{turn, kernel::StopReason::InternalError, std::string(kInterruptedTurnError)}};
}
// Takes the first list by value, so it can be extended and returned without touching the caller's
// copy.
Events then(Events first, const Events& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}
// Every unanswered call gets the same outcome text, so only turn, round and call id tell two stubs
// apart.
ev::ToolResultLogged stub(std::uint64_t turn, std::uint32_t round, std::string id) {
    return ev::ToolResultLogged{turn, round, std::move(id), std::string(kUnknownToolOutcome), true, {}};
}

// A native session whose log is the fixture `<name>.events`.
std::shared_ptr<SessionLease> install_recovery_fixture(const TempDir& dir, const std::string& name) {
    // Recovery appends to this copy, which leaves the fixture in the source tree as it was for the
    // next run.
    fs::copy_file(kRecoveryFixtures / (name + ".events"), dir / (name + ".events"));
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed lease
    // therefore comes back as null, and the caller has to check it.
    EXPECT_TRUE(write_index(dir.path(), native_meta(name)));
    auto lease = acquire_lease(dir.path(), name);
    EXPECT_TRUE(lease) << lease.error().to_string();
    return lease ? *lease : nullptr;
}

TEST(InterruptedTurnRecovery, RepairsTable) {
    const std::string eighty(80, 'A');
    struct Case {
        const char* fixture;
        std::optional<std::string> summary;  // nothing: there is nothing to repair
        Events appended;
    };
    // Seven calls are unknown but only the first four are named; the count still says 7 and all
    // seven stubs are appended.
    const std::string seven = counts(1, 0, 7) + "\n结果未知的调用：t1、t2、t3、t4等。";
    // The count of two replies includes one already in the log, since the row appends a single
    // PartialReply.
    const std::string mixed = counts(2, 1, 1) + "\n最近已确认的工具：read_file。\n结果未知的调用：bash。";
    // Both tool names must appear as exactly 80 letters; one more or one fewer fails the row.
    const std::string longname = counts(1, 1, 1) + "\n最近已确认的工具：" + eighty + "。\n结果未知的调用：" + eighty + "。";
    // Rows put stubs before the partial reply, and both before the closing events. The row bare
    // closes turn 2, the other repaired rows turn 1. The row blank appends no PartialReply and so
    // counts zero replies, while reset and rounds append one each and count one.
    const std::vector<Case> cases = {
        {"ended", std::nullopt, {}},
        {"forked", std::nullopt, {}},      // its open turn was inherited
        {"withdrawn", std::nullopt, {}},   // undone
        {"compacted", std::nullopt, {}},   // compacted away
        {"bare", counts(0, 0, 0), closing(2, counts(0, 0, 0))},
        {"mixed", mixed, then({stub(1, 1, "cb"), ev::PartialReply{1, 2, "partial answer", "hmm"}}, closing(1, mixed))},
        {"reset", counts(1, 0, 0), then({ev::PartialReply{1, 1, "new text", ""}}, closing(1, counts(1, 0, 0)))},
        {"rounds", counts(1, 0, 0), then({ev::PartialReply{1, 3, "", "three"}}, closing(1, counts(1, 0, 0)))},
        {"blank", counts(0, 0, 0), closing(1, counts(0, 0, 0))},
        {"seven",
         seven,
         then({stub(1, 1, "c1"), stub(1, 1, "c2"), stub(1, 1, "c3"), stub(1, 1, "c4"), stub(1, 1, "c5"),
               stub(1, 1, "c6"), stub(1, 1, "c7")},
              closing(1, seven))},
        {"longname", longname, then({stub(1, 1, "y")}, closing(1, longname))},
        // The killed writer left half a line: the repair's append cuts it and the session opens.
        {"torn", counts(0, 0, 0), closing(1, counts(0, 0, 0))},
    };
    // A fixed clock lets the timestamp of each appended record be checked exactly.
    ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'000)));
    for (const Case& c : cases) {
        TempDir dir;
        auto lease = install_recovery_fixture(dir, c.fixture);
        ASSERT_TRUE(lease);
        const std::vector<EventRecord> before = load_event_state(dir.path(), c.fixture).value();
        const std::string bytes_before = read_file(dir / (std::string(c.fixture) + ".events"));

        auto repaired = recover_interrupted_turn(dir.path(), *lease, clock);
        ASSERT_TRUE(repaired) << c.fixture << ": " << repaired.error().to_string();
        // Compares optionals, so "nothing to repair" stays distinct from a repair whose counts are
        // all zero.
        EXPECT_EQ(*repaired, c.summary) << c.fixture;

        const std::vector<EventRecord> after = load_event_state(dir.path(), c.fixture).value();
        // This must stop the test on failure, because the comparisons below index and iterate into
        // the longer log.
        ASSERT_EQ(after.size(), before.size() + c.appended.size()) << c.fixture;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << c.fixture;
        for (std::size_t i = 0; i < c.appended.size(); ++i) {
            const EventRecord& r = after[before.size() + i];
            EXPECT_EQ(r.event, c.appended[i]) << c.fixture << " #" << i;
            // Sequence numbers continue without a gap: if the last stored record is 9, the
            // appended ones are 10, 11 and so on.
            EXPECT_EQ(r.seq, before.back().seq + 1 + i) << c.fixture;
            EXPECT_EQ(r.at, 1'700'000'000'000u) << c.fixture;
        }
        // Without a repair the file must match byte for byte, which is stricter than comparing
        // decoded records.
        if (!c.summary) {
            EXPECT_EQ(read_file(dir / (std::string(c.fixture) + ".events")), bytes_before) << c.fixture;
        }

        // Idempotent: the second run finds the turn ended.
        const std::string repaired_bytes = read_file(dir / (std::string(c.fixture) + ".events"));
        auto again = recover_interrupted_turn(dir.path(), *lease, clock);
        ASSERT_TRUE(again) << c.fixture;
        EXPECT_EQ(*again, std::nullopt) << c.fixture;
        EXPECT_EQ(read_file(dir / (std::string(c.fixture) + ".events")), repaired_bytes) << c.fixture;
        EXPECT_TRUE(load_session(dir.path(), c.fixture)) << c.fixture;
    }
}

TEST(InterruptedTurnRecovery, ErrorsWriteNothing) {
    TempDir dir;
    auto lease = acquire_lease(dir.path(), "s1").value();
    ASSERT_TRUE(write_index(dir.path(), native_meta("s1")));
    // The log's first record is a turn_start, so the file parses as events but has no header.
    const std::string headless = "{\"seq\":1,\"at\":1,\"event\":{\"kind\":\"turn_start\",\"turn\":1}}\n";
    write_plain(dir / "s1.events", headless);
    auto no_header = recover_interrupted_turn(dir.path(), *lease);
    ASSERT_FALSE(no_header);
    const auto* corrupt = store_error_as<store_err::Corrupt>(no_header.error());
    ASSERT_NE(corrupt, nullptr) << no_header.error().to_string();
    EXPECT_EQ(corrupt->message, "s1: no header");
    EXPECT_EQ(read_file(dir / "s1.events"), headless);

    // The index and the lease remain, so the missing log alone has to produce NotFound.
    fs::remove(dir / "s1.events");
    auto missing = recover_interrupted_turn(dir.path(), *lease);
    ASSERT_FALSE(missing);
    EXPECT_NE(store_error_as<store_err::NotFound>(missing.error()), nullptr);

    // A lease of another folder may not append here.
    TempDir other;
    // The table shows this log being repaired under a proper lease, so the refusal here comes from
    // the lease, whose id matches but whose folder does not.
    fs::copy_file(kRecoveryFixtures / "bare.events", dir / "bare.events");
    ASSERT_TRUE(write_index(dir.path(), native_meta("bare")));
    auto foreign = acquire_lease(other.path(), "bare").value();
    auto refused = recover_interrupted_turn(dir.path(), *foreign);
    ASSERT_FALSE(refused);
    EXPECT_NE(store_error_as<store_err::LeaseMismatch>(refused.error()), nullptr);
    EXPECT_EQ(read_file(dir / "bare.events"), read_file(kRecoveryFixtures / "bare.events"));
}

}  // namespace quorvel::capabilities::session::interrupted_turn_test
