// Stored conversation snapshots: the JSON shape and its refusals, the 64 MiB bound, the file
// readers and the change test.
#include "capabilities/session/snapshot.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
using kernel::Message;
using kernel::SessionSnapshot;

// Drives the snapshot codec, the file readers and the change test through hand-written JSON and
// one-message snapshots. Refusals are told apart by the typed store error recovered from the
// returned Error, so a test fails if the right call fails for the wrong reason. The size tests
// build text that lands exactly on the limit, and the file tests reuse one path in a temporary
// folder, each step overwriting what the step before left there.
SessionSnapshot one_message_snapshot(std::string text) {
    SessionSnapshot s;
    Message m;
    m.text = std::move(text);
    s.messages.push_back(std::move(m));
    return s;
}

TEST(SnapshotCodec, ShapesReadAndRefused) {
    auto minimal = decode_snapshot(R"({"version":1,"messages":[],"later":{"x":1}})");
    ASSERT_TRUE(minimal) << minimal.error().to_string();
    EXPECT_TRUE(minimal->messages.empty());
    // All three counters are unsigned and absent from the text, so a zero sum shows in one check
    // that each defaults to 0. The unknown key "later" is tolerated.
    EXPECT_EQ(minimal->cache_epoch + minimal->turn_counter + minimal->request_counter, 0u);

    // In order: no messages, no version, a second value after the object, a repeated key, and an
    // array in place of the object.
    for (const char* bad : {R"({"version":1})", R"({"messages":[]})", R"({"version":1,"messages":[]} {})",
                            R"({"version":1,"version":1,"messages":[]})", R"([1,[]])"}) {
        auto refused = decode_snapshot(bad);
        ASSERT_FALSE(refused) << bad;
        const auto* corrupt = store_error_as<store_err::Corrupt>(refused.error());
        ASSERT_NE(corrupt, nullptr) << bad;
        EXPECT_EQ(corrupt->kind, "snapshot");
    }

    const SessionSnapshot s = one_message_snapshot("hi");
    EXPECT_EQ(*decode_snapshot(*encode_snapshot(s, "snapshot")), s);
    EXPECT_TRUE(encode_snapshot(s, "snapshot")->starts_with(R"({"version":1,"messages":[{)"));
}

TEST(SnapshotCodec, EncodedSizeLimitBothSides) {
    // With empty text the size is pure JSON framing. Each 'x' needs no escape and adds one byte,
    // so kSnapshotLimit - overhead of them gives exactly the limit.
    const std::size_t overhead = encode_snapshot(one_message_snapshot(""), "snapshot")->size();
    EXPECT_EQ(encode_snapshot(one_message_snapshot(std::string(kSnapshotLimit - overhead, 'x')), "snapshot")->size(),
              kSnapshotLimit);
    auto over = encode_snapshot(one_message_snapshot(std::string(kSnapshotLimit - overhead + 1, 'x')), "snapshot");
    ASSERT_FALSE(over);
    const auto* big = store_error_as<store_err::TooLarge>(over.error());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->limit, 67108864u);
    EXPECT_EQ(big->actual, 67108865u);
}

TEST(SnapshotFile, ReadKeepsTheBytesAndReportsEachFailure) {
    TempDir dir;
    EXPECT_EQ(read_snapshot_file(dir.path(), "s1").error().kind(), ErrorKind::not_found);
    EXPECT_FALSE(read_snapshot_opt(dir.path(), "s1").value());

    // The keys stand in another order than the encoder writes them, so equal bytes below prove
    // that the reader returns the stored text and not a fresh encoding.
    const std::string bytes = R"({"messages":[],"version":1,"turn_counter":4})";
    write_plain(dir / "s1.snapshot", bytes);
    auto stored = read_snapshot_file(dir.path(), "s1");
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->bytes, bytes);
    EXPECT_EQ(stored->snapshot.turn_counter, 4u);
    EXPECT_TRUE(read_snapshot_opt(dir.path(), "s1").value());

    write_plain(dir / "s1.snapshot", R"({"version":2,"messages":[]})");
    // The optional reader turns only an absent file into an empty result; a file it cannot accept
    // is still an error.
    auto newer = read_snapshot_opt(dir.path(), "s1");
    ASSERT_FALSE(newer);
    EXPECT_EQ(store_error_as<store_err::FutureSchema>(newer.error())->supported, 1u);

    write_plain(dir / "s1.snapshot", "");
    // Growing an empty file sets the size without writing 64 MiB from memory.
    std::filesystem::resize_file(dir / "s1.snapshot", kSnapshotLimit + 1);
    EXPECT_NE(store_error_as<store_err::TooLarge>(read_snapshot_file(dir.path(), "s1").error()), nullptr);
    EXPECT_EQ(read_snapshot_file(dir.path(), "../x").error().kind(), ErrorKind::invalid_input);
}

TEST(SnapshotChange, EqualityAndPresence) {
    const SessionSnapshot a = one_message_snapshot("a");
    SessionSnapshot epoch = a;
    epoch.cache_epoch = 1;
    SessionSnapshot text = a;
    text.messages[0].text = "b";
    EXPECT_TRUE(snapshots_equal(a, one_message_snapshot("a")));
    EXPECT_FALSE(snapshots_equal(a, epoch));
    EXPECT_FALSE(snapshots_equal(a, text));
    EXPECT_FALSE(snapshot_changed(&a, &a));
    EXPECT_TRUE(snapshot_changed(&a, &epoch));
    // A null pointer stands for having no snapshot, so gaining or losing one is a change, while
    // null on both sides is not.
    EXPECT_TRUE(snapshot_changed(nullptr, &a));
    EXPECT_TRUE(snapshot_changed(&a, nullptr));
    EXPECT_FALSE(snapshot_changed(nullptr, nullptr));
}

}  // namespace
}  // namespace quorvel::capabilities::session
