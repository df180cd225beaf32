// The rewind ledger and transaction journal: validation rules, the JSON forms read and written,
// size limits and the lease the journal needs.
#include "capabilities/session/rewind_ledger.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/locks.hpp"
#include "capabilities/session/store_error.hpp"
#include "support/git_repo.hpp"

namespace quorvel::capabilities::session::rewind {
namespace {

// Builds a point that passes every ledger rule as long as the turn is above zero: the turn doubles
// as prompt number, and both trees default to 40 hex digits. A test can then break one rule at a
// time by replacing one argument. The fixed file entry, three additions and one deletion in
// src/a.c, reappears literally in the JSON expected further down, so changing it here breaks that
// test.
RewindPoint ledger_point(std::uint64_t turn, std::optional<std::string> before = std::string(40, 'a'),
                         std::optional<std::string> after = std::string(40, 'b')) {
    return RewindPoint{turn, turn, "prompt " + std::to_string(turn), std::move(before), std::move(after),
                       {{"src/a.c", 3, 1, false}}};
}

TEST(RewindLedger, ValidationRules) {
    // One hundred points is the largest accepted list, and the copy with turn 101 is the first
    // refused one, so the pair pins both sides of the limit. Turns start at 1 because turn 0 fails
    // the ordering rule even when it stands alone.
    std::vector<RewindPoint> hundred;
    for (std::uint64_t t = 1; t <= 100; ++t) hundred.push_back(ledger_point(t));
    std::vector<RewindPoint> too_many = hundred;
    too_many.push_back(ledger_point(101));
    struct Case {
        std::uint32_t version;
        std::vector<RewindPoint> points;
        std::optional<std::string> failure;
    };
    // The trees are either both present or both absent. A present one must be hex of an accepted
    // length: 40 digits pass in upper case too, while 3 or 65 digits fail, and so do 39 digits
    // followed by a "g". A bad tree id is reported with the same wording as an unsafe path.
    const Case cases[] = {
        {2, hundred, std::nullopt},
        {1, {ledger_point(1)}, std::nullopt},
        {2, too_many, "more than 100 rewind points"},
        {3, {}, "unsupported version 3 (maximum 2)"},
        {2, {ledger_point(0)}, "rewind turn ids are not strictly increasing"},
        {2, {ledger_point(2), ledger_point(2)}, "rewind turn ids are not strictly increasing"},
        {2, {ledger_point(1, std::string(40, 'a'), std::nullopt)}, "rewind point has only one workspace tree"},
        {2, {ledger_point(1, std::nullopt, std::nullopt)}, std::nullopt},
        {2, {ledger_point(1, "abc")}, "unsafe workspace checkpoint path: abc"},
        {2, {ledger_point(1, std::string(40, 'a'), std::string(65, 'b'))},
         "unsafe workspace checkpoint path: " + std::string(65, 'b')},
        {2, {ledger_point(1, std::string(39, 'a') + "g")}, "unsafe workspace checkpoint path: " + std::string(39, 'a') + "g"},
        {2, {ledger_point(1, std::string(40, 'A'), std::string(40, 'F'))}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(validate_ledger(c.version, c.points), c.failure) << c.points.size();
}

TEST(RewindLedger, JournalValidationRules) {
    // The baseline satisfies every journal rule at once, so a failure seen in the table below
    // comes from the single change that its case makes.
    RewindTransactionJournal sound;
    sound.previous_points = {ledger_point(1), ledger_point(2)};
    sound.retained_points = {ledger_point(1)};
    sound.recovery_tree = std::string(40, 'c');
    sound.restored_files = {"src/a.c"};
    EXPECT_EQ(validate_journal(sound), std::nullopt);

    struct Case {
        std::function<void(RewindTransactionJournal&)> change;
        std::optional<std::string> failure;
    };
    // The retained points must equal the start of the previous points, compared by content and not
    // just by turn: a different preview is enough to fail. Keeping all of them is allowed, but 1,
    // 2, 3 against a previous 1, 2 is too long. A recovery tree may be absent only while no
    // restored files are listed, and the restored paths may be neither absolute nor climb with
    // "..".
    const Case cases[] = {
        {[](auto& j) { j.version = 2; }, "unsupported version 2 (maximum 1)"},
        {[](auto& j) { j.retained_points = j.previous_points; }, std::nullopt},
        {[](auto& j) { j.retained_points[0].prompt_preview = "other"; },
         "retained rewind points are not a prefix of previous points"},
        {[](auto& j) { j.retained_points.push_back(ledger_point(2)); j.retained_points.push_back(ledger_point(3)); },
         "retained rewind points are not a prefix of previous points"},
        {[](auto& j) { j.recovery_tree.reset(); }, "restored files require a recovery tree"},
        {[](auto& j) { j.recovery_tree.reset(); j.restored_files.clear(); }, std::nullopt},
        {[](auto& j) { j.restored_files.push_back("a/../../b"); }, "unsafe workspace checkpoint path: a/../../b"},
        {[](auto& j) { j.restored_files.push_back("/etc/passwd"); }, "unsafe workspace checkpoint path: /etc/passwd"},
        {[](auto& j) { j.recovery_tree = "xyz"; }, "unsafe workspace checkpoint path: xyz"},
    };
    for (const Case& c : cases) {
        // Each case edits its own copy; working on the shared baseline would let changes pile up
        // from case to case.
        RewindTransactionJournal journal = sound;
        c.change(journal);
        EXPECT_EQ(validate_journal(journal), c.failure);
    }
}

TEST(RewindLedger, JsonFormsWrittenAndRead) {
    const std::vector<RewindPoint> points{ledger_point(1, std::nullopt, std::nullopt), ledger_point(2)};
    const std::string written = encode_ledger(points);
    // Only the beginning is compared, which covers the version, the key order and the explicit
    // nulls for absent trees. The second point is covered by the round trip that follows.
    EXPECT_TRUE(written.starts_with(
        R"({"version":2,"points":[{"turn_id":1,"prompt_number":1,"prompt_preview":"prompt 1","before_tree":null,"after_tree":null,"files":[{"path":"src/a.c","additions":3,"deletions":1,"binary":false}]})"))
        << written;
    EXPECT_EQ(decode_ledger(written).value(), points);

    struct Case {
        std::string json;
        std::optional<std::string> failure;  // the start of the message
    };
    // Reading is lenient about unknown fields, absent tree fields and the positional array form,
    // in which values follow the written key order. It refuses a missing version, a repeated key,
    // a negative turn id and text after the closing brace.
    const Case cases[] = {
        {R"({"version":1,"points":[],"extra":true})", std::nullopt},
        {R"({"points":[]})", "missing field `version`"},
        {R"({"version":2,"version":2,"points":[]})", "invalid JSON"},
        {R"([2,[[1,1,"p",null,null,[]]]])", std::nullopt},
        {R"({"version":2,"points":[{"turn_id":1,"prompt_number":1,"prompt_preview":"p","files":[]}]})", std::nullopt},
        {R"({"version":2,"points":[{"turn_id":-1,"prompt_number":1,"prompt_preview":"p","files":[]}]})",
         "invalid type for `turn_id`"},
        {R"({"version":2,"points":[]} x)", "invalid JSON"},
    };
    for (const Case& c : cases) {
        auto read = decode_ledger(c.json);
        EXPECT_EQ(static_cast<bool>(read), !c.failure) << c.json;
        // The message is looked at only when failure was both expected and received, since a
        // successful result has no error to read; a mismatch has already been reported by the
        // check above.
        if (!read && c.failure) {
            EXPECT_TRUE(read.error().message().starts_with(*c.failure)) << read.error().message();
        }
    }
}

class RewindJournalFiles : public ::testing::Test {
protected:
    quorvel::testing::ScratchDir scratch;
    // Members are initialised in declaration order, so this must stay below the scratch directory
    // whose path it copies.
    std::filesystem::path dir = scratch.path();
    // Each call returns an equal new journal, which lets a test compare what it read with a second
    // call. The retained points stay empty, which is a valid prefix, and the recovery tree is
    // needed because a restored file is listed.
    RewindTransactionJournal journal() {
        RewindTransactionJournal j;
        j.previous_points = {ledger_point(1)};
        j.recovery_tree = std::string(40, 'c');
        j.restored_files = {"a.txt"};
        j.target_snapshot = kernel::SessionSnapshot{};
        return j;
    }
};

TEST_F(RewindJournalFiles, JournalNeedsTheSessionsLeaseAndRoundTrips) {
    // With a null lease the write must fail before anything reaches the disk, hence the check that
    // the journal file does not exist.
    auto refused = write_journal({dir, "s1", nullptr}, journal());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "rewind ledger persistence failed: rewind transaction requires an active session lease");
    EXPECT_FALSE(std::filesystem::exists(dir / "s1.rewind.txn.json"));

    auto lease = acquire_lease(dir, "s1").value();
    // Writing and clearing both go through this value and the lease it carries, whereas reading
    // takes just the directory and session name.
    const RewindFiles files{dir, "s1", lease};
    ASSERT_TRUE(write_journal(files, journal()));
    const auto read = read_journal(dir, "s1").value();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->previous_points, journal().previous_points);
    EXPECT_EQ(read->target_snapshot, journal().target_snapshot);
    // The mask drops everything but the permission bits, and the equality then demands exactly
    // owner read and write, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(dir / "s1.rewind.txn.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ASSERT_TRUE(clear_journal(files));
    // An absent journal is a successful read with an empty result, not an error, so the outer
    // value can be taken first.
    EXPECT_FALSE(read_journal(dir, "s1").value());
    EXPECT_TRUE(clear_journal(files)) << "a journal already gone counts as removed";
}

TEST_F(RewindJournalFiles, LedgerLayoutAndSizeLimit) {
    ASSERT_TRUE(write_ledger(dir, "s1", {{ledger_point(1)}}));
    EXPECT_TRUE(std::filesystem::exists(dir / "s1.rewind.json")) << "legacy layout without an index";
    // Creating the index switches the ledger name from s1.rewind.json to s1.rewind. The point
    // stored under the old name is no longer seen, and the next write goes to the new one.
    quorvel::testing::write_text(dir / "s1.index", "");
    EXPECT_TRUE(read_ledger(dir, "s1").value().empty()) << "the native name is read once the index exists";
    ASSERT_TRUE(write_ledger(dir, "s1", {{ledger_point(1)}}));
    EXPECT_EQ(read_ledger(dir, "s1").value().size(), 1u);

    // One byte over the limit is enough. Spaces alone are not valid JSON either, so getting
    // TooLarge shows that the size is judged before the content is parsed.
    quorvel::testing::write_text(dir / "s1.rewind", std::string(kLedgerLimit + 1, ' '));
    auto too_big = read_ledger(dir, "s1");
    ASSERT_FALSE(too_big);
    ASSERT_NE(store_error(too_big.error()), nullptr);
    EXPECT_NE(store_error(too_big.error())->as<store_err::TooLarge>(), nullptr);
}

}  // namespace
}  // namespace quorvel::capabilities::session::rewind
