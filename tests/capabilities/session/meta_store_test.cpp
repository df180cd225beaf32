// Metadata files on disk: read, write, the native index, the update protocol across processes,
// the project listing and legacy catalogue records.
#include "capabilities/session/meta_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;

SessionMeta record(std::string id, std::int64_t updated_at = 1) {
    SessionMeta m;
    m.v = 1;
    m.id = std::move(id);
    // Uses m.id because the parameter has already been moved from.
    m.name = "session-" + m.id;
    m.owner = StorageOwner::Native;
    m.working_dir = "/w";
    m.created_at = 1;
    m.updated_at = updated_at;
    return m;
}

// Null both for errors from outside the store and for store errors of another kind.
const store_err::Corrupt* corrupt_of(const Error& e) {
    const auto* s = store_error(e);
    return s ? s->as<store_err::Corrupt>() : nullptr;
}

// write_index raises the version from 0 to at least 15 but never lowers it: 20 stays 20. Reading
// metadata accepts such a version; refusing one that is too new is left to loading the session.
TEST(MetaFiles, WriteReadAndTheIndexVersion) {
    TempDir dir;
    ASSERT_TRUE(write_meta(dir.path(), record("s1")));
    EXPECT_TRUE(std::filesystem::exists(dir / "s1.meta"));  // legacy layout until an index exists
    EXPECT_EQ(*read_meta(dir.path(), "s1"), record("s1"));

    ASSERT_TRUE(write_index(dir.path(), record("s1")));
    EXPECT_EQ(read_meta(dir.path(), "s1")->format_version, 15u);
    SessionMeta newer = record("s1");
    newer.format_version = 20;
    ASSERT_TRUE(write_index(dir.path(), newer));
    EXPECT_EQ(read_meta(dir.path(), "s1")->format_version, 20u);
    // With both files present the index is read; without it, the meta file again.
    std::filesystem::remove(dir / "s1.index");
    // Version 0 shows that s1.meta still holds the first record: neither index write changed it.
    EXPECT_EQ(read_meta(dir.path(), "s1")->format_version, 0u);
}

TEST(MetaFiles, ReadFailures) {
    TempDir dir;
    auto missing = read_meta(dir.path(), "s1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

    // The file is named after "a" but holds the record of "b", as a copied or renamed file would.
    write_plain(dir / "a.meta", encode_meta(record("b"), "session meta").value());
    auto other = read_meta(dir.path(), "a");
    ASSERT_FALSE(other);
    ASSERT_NE(corrupt_of(other.error()), nullptr);
    EXPECT_EQ(corrupt_of(other.error())->message, "file id a does not match stored id b");

    // v is the schema of the record itself, supported up to 1, and is separate from
    // format_version, which reads back as 20 in the test above.
    SessionMeta future = record("f");
    future.v = 2;
    write_plain(dir / "f.meta", encode_meta(future, "session meta").value());
    EXPECT_EQ(read_meta(dir.path(), "f").error().message(), "session meta schema v2 > supported v1");

    // One byte over 4 MiB (4194304). Spaces alone are no JSON record either, so the size must be
    // checked before the text is parsed.
    write_plain(dir / "big.meta", std::string(4194305, ' '));
    EXPECT_EQ(read_meta(dir.path(), "big").error().message(), "session meta exceeds 4194304 bytes/items (actual 4194305)");

    // The link leads to a valid record with the matching id, so nothing but the link can cause the
    // refusal.
    write_plain(dir / "real", encode_meta(record("l"), "session meta").value());
    ASSERT_TRUE(sh("ln -s " + quote(dir / "real") + " " + quote(dir / "l.meta")));
    EXPECT_EQ(read_meta(dir.path(), "l").error().message(),
              "unsafe session file " + (dir / "l.meta").string() +
                  ": expected a regular file; symlinks and special files are rejected");
}

// A commit reads the record together with its exact bytes, so that a failed commit can put
// back what was there, byte for byte, whatever layout the file was written in.
TEST(MetaFiles, ReadingForUpdateKeepsTheBytesRead) {
    TempDir dir;
    // Spacing, a line break and an unknown key "extra" make this text differ from what encode_meta
    // would write, so bytes produced by encoding the record again would fail the comparison.
    const std::string hand_written = "{ \"v\": 1, \"id\": \"s1\", \"name\": \"n\", \"owner\": \"native\",\n"
                                     "  \"working_dir\": \"/w\", \"created_at\": 1, \"updated_at\": 2, \"extra\": [1] }";
    write_plain(dir / "s1.meta", hand_written);
    auto stored = read_meta_for_update(dir.path(), "s1");
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->bytes, hand_written);
    EXPECT_EQ(stored->meta.updated_at, 2);
    EXPECT_EQ(stored->meta, *read_meta(dir.path(), "s1"));

    // Once the index exists, it is what a commit would restore.
    ASSERT_TRUE(write_index(dir.path(), stored->meta));
    auto from_index = read_meta_for_update(dir.path(), "s1");
    ASSERT_TRUE(from_index);
    EXPECT_EQ(from_index->bytes, read_file(dir / "s1.index"));
    // The record came from s1.meta with no version and was given 15 by write_index, which shows
    // that the index was read and not the older file.
    EXPECT_EQ(from_index->meta.format_version, 15u);

    // A record of another id reads as an id the change would alter, requested id first.
    write_plain(dir / "a.meta", encode_meta(record("b"), "session meta").value());
    auto other = read_meta_for_update(dir.path(), "a");
    ASSERT_FALSE(other);
    ASSERT_NE(corrupt_of(other.error()), nullptr);
    EXPECT_EQ(corrupt_of(other.error())->message, "mutation changed session id from \"a\" to \"b\"");

    auto missing = read_meta_for_update(dir.path(), "nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    SessionMeta future = record("f");
    future.v = 2;
    write_plain(dir / "f.meta", encode_meta(future, "session meta").value());
    EXPECT_EQ(read_meta_for_update(dir.path(), "f").error().message(), "session meta schema v2 > supported v1");
}

TEST(MetaFiles, OversizedRecordLeavesTheFileUntouched) {
    TempDir dir;
    ASSERT_TRUE(write_index(dir.path(), record("s1")));
    const std::string before = read_file(dir / "s1.index");
    SessionMeta big = record("s1");
    // The name alone fills the whole limit of 4194304 bytes, so the other fields push the record
    // over it. The size must be known before the file is replaced.
    big.name.assign(4194304, 'n');
    auto written = write_index(dir.path(), big);
    ASSERT_FALSE(written);
    EXPECT_EQ(store_error(written.error())->as<store_err::TooLarge>()->kind, "session index");
    EXPECT_EQ(read_file(dir / "s1.index"), before);
}

// Each mutation reports success, so the refusals come from the protocol around it: the owner of
// the stored record, and then the id and owner the mutation left behind.
TEST(MetaUpdate, ProtocolRefusals) {
    TempDir dir;
    SessionMeta legacy = record("old");
    legacy.owner = StorageOwner::Legacy;
    ASSERT_TRUE(write_meta(dir.path(), legacy));
    // The new name would be acceptable; it is the Legacy owner that rules out the update.
    auto refused = update_meta(dir.path(), "old", [](SessionMeta& m) -> Result<void> {
        m.name = "x";
        return ok();
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), R"(session "old" is owned by Legacy; update native metadata is not allowed)");

    ASSERT_TRUE(write_meta(dir.path(), record("s1")));
    auto renamed = update_meta(dir.path(), "s1", [](SessionMeta& m) -> Result<void> {
        m.id = "s2";
        return ok();
    });
    ASSERT_FALSE(renamed);
    EXPECT_EQ(corrupt_of(renamed.error())->message, R"(mutation changed session id from "s1" to "s2")");

    // The record is Native, so the update may start. The owner is compared after the mutation, and
    // the message names the new one, Unconfirmed.
    auto moved = update_meta(dir.path(), "s1", [](SessionMeta& m) -> Result<void> {
        m.owner = StorageOwner::Unconfirmed;
        return ok();
    });
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(),
              R"(session "s1" is owned by Unconfirmed; change storage owner through metadata update is not allowed)");
    // Neither refused mutation reached the disk.
    EXPECT_EQ(*read_meta(dir.path(), "s1"), record("s1"));
}

// Each update reads, changes and writes the record. Were two updates to overlap, one increment
// would be lost and the total would fall below 2 * 500 = 1000.
TEST(MetaUpdate, TwoProcessesFiveHundredIncrementsEach) {
    TempDir dir;
    ASSERT_TRUE(write_index(dir.path(), record("s1")));
    pid_t children[2];
    for (pid_t& child : children) {
        // Both children are started before either is waited for, so their updates can run at the
        // same time. A child always exits inside the loop body, so it never forks a child of its
        // own.
        child = ::fork();
        if (child == 0) {
            for (int i = 0; i < 500; ++i) {
                auto r = update_meta(dir.path(), "s1", [](SessionMeta& m) -> Result<void> {
                    ++m.turn_count;
                    return ok();
                });
                // An assertion failing in the child would not reach the parent's test result, so
                // failure travels as the exit status.
                if (!r) ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_meta(dir.path(), "s1")->turn_count, 1000u);
}

TEST(ProjectMetas, ListedOnceNewestFirstWithoutChildrenOrDelegated) {
    TempDir dir;
    // The id "both" exists in both layouts and must be listed once, whichever file is met first.
    ASSERT_TRUE(write_meta(dir.path(), record("both", 5)));  // .meta first
    ASSERT_TRUE(write_index(dir.path(), record("both", 5)));
    ASSERT_TRUE(write_meta(dir.path(), record("old", 1)));
    ASSERT_TRUE(write_meta(dir.path(), record("new", 9)));
    SessionMeta child = record("child", 7);
    child.parent = "new";
    ASSERT_TRUE(write_meta(dir.path(), child));
    SessionMeta delegated = record("deleg", 8);
    delegated.origin = SessionOrigin::Delegated;
    ASSERT_TRUE(write_meta(dir.path(), delegated));
    // None of the next three may appear or stop the listing: one is not valid JSON, one holds the
    // record of another id, and one is the temporary file of an unfinished write.
    write_plain(dir / "broken.meta", "{");
    write_plain(dir / "renamed.meta", encode_meta(record("other"), "session meta").value());
    write_plain(dir / ".both.index.77.0.tmp", "{");

    std::vector<std::string> ids;
    for (const auto& m : scan_project_metas(dir.path())) ids.push_back(m.id);
    // Sorted by updated_at, highest first: 9, 8, 7, 5, 1. The scan keeps the child and the
    // delegated session; list_project_metas below drops those two.
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "deleg", "child", "both", "old"}));
    EXPECT_EQ(scan_project_metas(dir.path())[3].format_version, 15u);  // read from the index
    ids.clear();
    for (const auto& m : list_project_metas(dir.path())) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "both", "old"}));
    // A project folder that does not exist has no sessions; it is not an error.
    EXPECT_TRUE(list_project_metas(dir / "missing").empty());
}

TEST(LegacyCatalog, CountsMessagesWithoutReadingThem) {
    // An object, a string, null and a number: four elements, none a complete message. The count of
    // 4 shows that elements are counted without being decoded as messages.
    const std::string messages = R"([{"role":"User","anything":[1,{"deep":true}]},"odd",null,7])";
    auto m = decode_legacy_catalog_meta(R"({"name":"n","id":"s1","working_dir":"/w","created_at":2,
        "updated_at":3,"extra":{"x":[1]},"messages":)" + messages + R"(,"turn_stats":[{},{}]})", "s1");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->message_count, 4u);
    EXPECT_EQ(m->turn_count, 2u);
    // The legacy record stores seconds, so 2 becomes 2000 ms and 3 becomes 3000.
    EXPECT_EQ(m->created_at_ms, 2000);
    EXPECT_EQ(m->updated_at_ms, 3000);

    struct Case {
        std::string json;
        const char* error;
    };
    // A record without its braces, created_at or messages; each case adds what it needs. Appending
    // a second "id" is how the duplicate-field case is made.
    const std::string head = R"("id":"s1","name":"n","working_dir":"/w","updated_at":3)";
    // Each error is a substring to look for, so two cases check only that the message names the
    // field of the wrong type. The timestamp 9223372036854776 is the smallest count of seconds
    // that overflows: times 1000 it passes the 64-bit maximum of 9223372036854775807.
    const Case cases[] = {
        {"{" + head + R"(,"created_at":2})", "corrupt legacy session: missing field `messages`"},
        {"{" + head + R"(,"created_at":2,"messages":[],"id":"s2"})", "corrupt legacy session: duplicate field `id`"},
        {"{" + head + R"(,"created_at":-2,"messages":[]})",
         "corrupt legacy session: timestamp -2 seconds does not fit epoch milliseconds"},
        {"{" + head + R"(,"created_at":"2","messages":[]})", "created_at"},
        {"{" + head + R"(,"created_at":2,"messages":{}})", "messages"},
        {"{" + head + R"(,"created_at":9223372036854776,"messages":[]})",
         "corrupt legacy session: timestamp 9223372036854776 seconds does not fit epoch milliseconds"},
        {R"({"id":"s2","name":"n","working_dir":"/w","updated_at":3,"created_at":2,"messages":[]})",
         "corrupt legacy session: file id \"s1\" does not match stored id \"s2\""},
        {"{" + head + R"(,"created_at":2,"messages":[)", "corrupt legacy session"},
    };
    for (const auto& c : cases) {
        auto r = decode_legacy_catalog_meta(c.json, "s1");
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    // One second less than the refused value: the product ends 807 below the maximum and still
    // fits.
    EXPECT_EQ(*seconds_to_millis(9223372036854775ull), 9223372036854775000ll);
}

// A damaged file's error names the fault and where it is, never the text around it: messages
// hold what users pasted (keys among them), and a damaged string can be megabytes long.
TEST(StoredFileErrors, DoNotQuoteTheFileText) {
    // 8 characters of prefix and 100000 of 'k'. The length pushes the fault far along the line,
    // and a run of k's in an error shows that text was quoted.
    const std::string secret = "sk-live-" + std::string(100000, 'k');
    const std::string head = R"({"id":"s1","name":"n","working_dir":"/w","created_at":2,"updated_at":3,)";
    struct Case {
        std::string json;
        const char* reason;
    };
    // The first two cases are raw strings, so the parser sees a backslash and rejects the escape;
    // the third holds a real 0x01 byte. In the string cases 71 characters of head, 21 up to the
    // text and the 100008 of the secret end at column 100100, so the position begins with the
    // digits "100" searched for below.
    const Case cases[] = {
        {head + R"("messages":[{"text":")" + secret + R"(\x01"}]})", "invalid string"},
        {head + R"("messages":[{"text":")" + secret + R"(\u12"}]})", "must be followed"},
        {head + R"("messages":[{"text":")" + secret + "\x01\"}]}", "control character"},
        {head + R"("messages":[{"text":")" + secret, "missing closing quote"},
        {head + R"("messages":[)" + "-" + std::string(100000, '7') + "x]}", "number"},
    };
    for (const auto& c : cases) {
        // Both decoders read files from disk, so both must keep the text out of their errors. The
        // same checks run on each message.
        auto legacy = decode_legacy_catalog_meta(c.json, "s1");
        auto meta = decode_meta(c.json);
        ASSERT_FALSE(legacy);
        ASSERT_FALSE(meta);
        for (const std::string& message : {legacy.error().message(), meta.error().message()}) {
            // A run of eight is enough to show a quoted piece of any length. The failure output is
            // cut short so that it does not print the whole text itself.
            EXPECT_EQ(message.find("kkkkkkkk"), std::string::npos) << message.substr(0, 200);
            EXPECT_EQ(message.find("7777777777"), std::string::npos) << message.substr(0, 200);
            EXPECT_LT(message.size(), 400u) << message.substr(0, 200);
            EXPECT_NE(message.find(c.reason), std::string::npos) << message.substr(0, 300);
            EXPECT_NE(message.find("column 100"), std::string::npos) << message.substr(0, 300);
        }
    }
    // What the reader expected instead is kept.
    auto key = decode_meta(R"({"id":"s1", x})");
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().message().ends_with("invalid literal; expected string literal")) << key.error().message();
}

}  // namespace
}  // namespace quorvel::capabilities::session
