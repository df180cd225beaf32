// The in-flight snapshot: its exact encoding, both accepted forms, every refused file, removal.
#include "capabilities/session/in_flight.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session::in_flight_test {

using namespace testing;
using kernel::Message;
using kernel::Role;

// The quotes in the prompt force the round trip through JSON escaping. The text holds neither a
// line break nor a colon followed by a space, which the compactness checks depend on.
InflightSnapshot sample_inflight() {
    InflightSnapshot record;
    record.replay_safe = true;
    Message prompt;
    prompt.role = Role::User;
    prompt.text = "fix the \"build\"";
    record.snapshot.messages = {prompt};
    record.snapshot.turn_counter = 3;
    return record;
}

// A valid inner snapshot with a version of its own, separate from the version of the record around
// it. Cases built on it can therefore fail only through the outer record.
constexpr std::string_view kSnapshotJson =
    R"({"version":1,"messages":[{"role":"User","text":"hi","tool_calls":[],"is_error":false}],"cache_epoch":0,"turn_counter":1,"request_counter":0})";

TEST(InflightSnapshot, EncodesCompactlyAndReadsBack) {
    TempDir dir;
    // A file that doesn't exist is not an error: the read succeeds and holds no record.
    EXPECT_EQ(read_inflight_snapshot(dir.path(), "s1").value(), std::nullopt);

    const InflightSnapshot record = sample_inflight();
    const std::string bytes = encode_inflight_snapshot(record).value();
    EXPECT_TRUE(bytes.starts_with(R"({"version":1,"replay_safe":true,"snapshot":{"version":1,"messages":[)")) << bytes;
    // Both searches cover the whole encoding, message text included, so a sample whose text had a
    // line break or ": " would fail here although the format was compact.
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_EQ(bytes.find(": "), std::string::npos);
    ASSERT_TRUE(atomic_write(inflight_snapshot_path(dir.path(), "s1").value(), bytes));
    // Pins the file name, which the other tests write by hand; changing the suffix would leave
    // records under the old name unread.
    EXPECT_EQ(dir / "s1.snapshot.inflight", inflight_snapshot_path(dir.path(), "s1").value());
    EXPECT_EQ(read_inflight_snapshot(dir.path(), "s1").value(), record);
}

TEST(InflightSnapshot, ObjectAndArrayFormsRead) {
    TempDir dir;
    // The object form takes its keys in another order and ignores the unknown `other`. The array
    // form has no names and goes by position: version, replay_safe, snapshot.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"replay_safe":false,"other":[1],"snapshot":)" + std::string(kSnapshotJson) + R"(,"version":1})", false},
        {"[1,true," + std::string(kSnapshotJson) + "]", true},
    };
    for (const auto& [text, replay_safe] : cases) {
        write_plain(dir / "s1.snapshot.inflight", text);
        auto read = read_inflight_snapshot(dir.path(), "s1");
        ASSERT_TRUE(read) << text << ": " << read.error().to_string();
        // Two layers to check: the read may fail, and a read that succeeds may still hold no
        // record.
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ((*read)->replay_safe, replay_safe);
        ASSERT_EQ((*read)->snapshot.messages.size(), 1u);
        EXPECT_EQ((*read)->snapshot.messages[0].text, "hi");
    }
}

TEST(InflightSnapshot, RefusedFiles) {
    const std::string snap(kSnapshotJson);
    struct Case {
        std::string text;
        std::string message;  // the Corrupt message, or "" for another error
    };
    // An array must have exactly three elements, so two and four are both refused. A repeated key
    // is an error even when both values are equal, and the string "yes" is not turned into a
    // boolean. The last text breaks off inside the message list.
    const std::vector<Case> cases = {
        {R"({"version":2,"replay_safe":true,"snapshot":)" + snap + "}", "unsupported version 2 (expected 1)"},
        {R"({"version":1,"snapshot":)" + snap + "}", "missing field `replay_safe`"},
        {R"({"version":1,"replay_safe":true,"snapshot":)" + snap + R"(,"snapshot":)" + snap + "}", "duplicate key"},
        {"[1,true]", "invalid length 2, expected struct InflightSnapshot with 3 elements"},
        {"[1,true," + snap + ",4]", "invalid length 4, expected struct InflightSnapshot with 3 elements"},
        {"7", "invalid type: integer, expected struct InflightSnapshot"},
        {R"({"version":1,"replay_safe":"yes","snapshot":)" + snap + "}", "replay_safe"},
        {R"({"version":1,"replay_safe":true,"snapshot":{"version":1,"messages":[)", "invalid JSON"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_plain(dir / "s1.snapshot.inflight", c.text);
        auto read = read_inflight_snapshot(dir.path(), "s1");
        ASSERT_FALSE(read) << c.text;
        const auto* corrupt = store_error_as<store_err::Corrupt>(read.error());
        // Each row has to end as Corrupt; an error of another kind gives null here and fails the
        // test before its fields are used.
        ASSERT_NE(corrupt, nullptr) << c.text << ": " << read.error().to_string();
        EXPECT_EQ(corrupt->kind, "inflight snapshot");
        // A part of the message is enough, so the `replay_safe` row asks just that the field is
        // named and leaves the rest of the wording open.
        EXPECT_NE(corrupt->message.find(c.message), std::string::npos) << corrupt->message;
    }

    // A snapshot of a newer version fails its validation.
    write_plain(dir / "s1.snapshot.inflight", R"([1,true,{"version":2,"messages":[]}])");
    auto future = read_inflight_snapshot(dir.path(), "s1");
    ASSERT_FALSE(future);
    // The version inside the snapshot gives a FutureSchema error, while an unknown version of the
    // outer record, as in the first row above, counts as Corrupt.
    EXPECT_NE(store_error_as<store_err::FutureSchema>(future.error()), nullptr);

    // Over the limit: refused before reading (the file is sparse).
    write_plain(dir / "s1.snapshot.inflight", "");
    // Truncating the empty file to a greater length extends it without writing data. One byte over
    // the limit of 67108864 (64 MiB) is the smallest size that must be refused.
    ASSERT_EQ(::truncate((dir / "s1.snapshot.inflight").c_str(), kInflightSnapshotLimit + 1), 0);
    auto large = read_inflight_snapshot(dir.path(), "s1");
    ASSERT_FALSE(large);
    const auto* too_large = store_error_as<store_err::TooLarge>(large.error());
    ASSERT_NE(too_large, nullptr);
    EXPECT_EQ(too_large->kind, "inflight snapshot");
    EXPECT_EQ(too_large->limit, 67108864u);

    // A link in the file's place is never followed.
    std::filesystem::remove(dir / "s1.snapshot.inflight");
    // The target holds a record that would read well as a plain file, so the refusal can come only
    // from the link.
    write_plain(dir / "elsewhere", "[1,true," + snap + "]");
    // Creating a link fails if the name is taken, which is why the previous file is removed first.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "s1.snapshot.inflight");
    auto linked = read_inflight_snapshot(dir.path(), "s1");
    ASSERT_FALSE(linked);
    EXPECT_NE(store_error_as<store_err::UnsafeFile>(linked.error()), nullptr);

    // The id is checked before it becomes part of a path; `../s1` would otherwise name a file
    // outside the folder.
    auto invalid = read_inflight_snapshot(dir.path(), "../s1");
    ASSERT_FALSE(invalid);
    EXPECT_NE(store_error_as<store_err::InvalidId>(invalid.error()), nullptr);
}

TEST(InflightSnapshot, RemovalReportsNothing) {
    TempDir dir;
    // Neither a file that isn't there nor a refused id is reported: the calls only have to return.
    remove_inflight_snapshot(dir.path(), "s1");
    remove_inflight_snapshot(dir.path(), "../bad");
    // `[]` is no valid record, so removal must work without reading the contents.
    write_plain(dir / "s1.snapshot.inflight", "[]");
    remove_inflight_snapshot(dir.path(), "s1");
    EXPECT_FALSE(std::filesystem::exists(dir / "s1.snapshot.inflight"));
}

}  // namespace quorvel::capabilities::session::in_flight_test
