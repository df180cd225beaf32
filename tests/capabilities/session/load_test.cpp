// Loading sessions from both layouts (native conversations rebuilt from hand-written logs) and
// committing a conversation: what is written, what is left alone and what is rolled back.
#include "capabilities/session/load.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/store_fixture.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
using kernel::Message;
using kernel::Role;
using kernel::SessionSnapshot;
namespace fs = std::filesystem;

// Built from the source directory set at compile time, so the fixtures are found whatever folder
// the tests run in.
const fs::path kLoadFixtures = fs::path(QUORVEL_SOURCE_DIR) / "tests/capabilities/session/fixtures";

// A message as "Role: text", tool calls and results by id, synthetic messages marked.
std::string describe(const Message& m) {
    // A synthetic message gets "*" after its role. Text is printed even when empty, so an
    // assistant message holding just calls c2 and c3 reads "Assistant:  [c2] [c3]", with two
    // spaces: one from ": " and one from " [".
    std::string out = std::string(kernel::role_name(m.role)) + (m.synthetic ? "*" : "") + ": " + m.text;
    for (const auto& call : m.tool_calls) out += " [" + call.id + "]";
    // A result names the call it answers, and a failed one adds the word: "Tool: (cancelled) <c5
    // error>".
    if (m.tool_call_id) out += " <" + *m.tool_call_id + (m.is_error ? " error>" : ">");
    return out;
}

// A native session whose log is the fixture file.
void install_native(const TempDir& dir, const std::string& id, const fs::path& log) {
    // The log is copied because a test may change it, as Refusals does when it resizes the file.
    // The function returns void since ASSERT_TRUE needs that; a failure there ends this helper,
    // not the test that called it.
    fs::copy_file(log, dir / (id + ".events"));
    ASSERT_TRUE(write_index(dir.path(), native_meta(id)));
}

// Each case gets its own folder, holding one fixture log and an index written for the same id. The
// expected list is the whole conversation in order, so an extra, missing or misplaced message
// fails as surely as a wrong text.
TEST(LoadSession, NativeConversationsAreRebuiltFromTheLog) {
    struct Case {
        const char* fixture;
        std::vector<std::string> messages;
        std::uint64_t turn_counter;
        std::uint64_t request_counter;
    };
    // Taken from the production constant, like the digest below, so rewording the interruption
    // text does not break the table.
    const std::string marker = "User*: " + std::string(kernel::message::kInterruptionText);
    // Counters cover more than the messages that remain. In "compacted" turn one survives just as
    // a summary and two questions follow it, yet turn_counter is 3.
    const Case cases[] = {
        {"compacted",
         {"System*: Summary of turn one", "User: second question", "Assistant:  [c2] [c3]",
          "Tool: " + kernel::message::tool_result_digest("bash", "a long build log", true) + " <c2>",
          "Tool: matches, rewritten <c3>", "Assistant: answer two", "User: third question", "Assistant: answer three"},
         3, 4},
        // Turn 2 rewound, turn 3 interrupted (its open call cancelled), turn 4 undone: the
        // undone turn still counts.
        {"withdrawn",
         {"User: keep me", "Assistant: kept", "User: stopped halfway", "Assistant:  [c5]", "Tool: (cancelled) <c5 error>",
          marker, marker},
         4, 4},
    };
    for (const Case& c : cases) {
        TempDir dir;
        install_native(dir, c.fixture, kLoadFixtures / (std::string(c.fixture) + ".events"));
        auto loaded = load_session(dir.path(), c.fixture);
        // ASSERT, because the lines below dereference the result. The streamed error() is
        // evaluated only when the assertion fails, so it is not called on a successful load.
        ASSERT_TRUE(loaded) << c.fixture << ": " << loaded.error().to_string();
        std::vector<std::string> got;
        for (const Message& m : loaded->snapshot.messages) got.push_back(describe(m));
        EXPECT_EQ(got, c.messages) << c.fixture;
        EXPECT_EQ(loaded->snapshot.turn_counter, c.turn_counter) << c.fixture;
        EXPECT_EQ(loaded->snapshot.request_counter, c.request_counter) << c.fixture;
        // For a native session a missing sidecar means a default presentation. In the other layout
        // it is an error, which Refusals checks.
        EXPECT_EQ(loaded->presentation, PresentationFile{}) << "a native session without a sidecar";
        // The snapshot-only reader has to agree with the full load on the same files, messages and
        // counters alike.
        EXPECT_EQ(*load_snapshot(dir.path(), c.fixture), loaded->snapshot);
    }
}

// Index 2 of the rebuilt "compacted" log is the assistant message with calls c2 and c3: the
// summary is at 0 and the second question at 1. It belongs to turn 2, and that number must survive
// compaction although the message is now third in the list.
TEST(LoadSession, AssistantMessagesKeepTheirMetadata) {
    TempDir dir;
    install_native(dir, "compacted", kLoadFixtures / "compacted.events");
    const SessionSnapshot s = *snapshot_from_events_default(dir.path(), "compacted");
    ASSERT_TRUE(s.messages[2].meta);
    EXPECT_EQ(s.messages[2].meta->turn_id, 2u);
}

// The steps share one folder and build on each other: session "legacy" goes from not found to
// loadable to refused, then "native" is refused for its version and after that for its size.
// Moving a step changes what the next one proves.
TEST(LoadSession, Refusals) {
    TempDir dir;
    // Legacy layout, natively owned: a snapshot file but no presentation sidecar.
    ASSERT_TRUE(write_meta(dir.path(), native_meta("legacy")));
    // The snapshot itself is valid, so not_found can come just from the missing sidecar. Writing
    // that sidecar and nothing else makes the same load succeed.
    write_plain(dir / "legacy.snapshot", R"({"version":1,"messages":[]})");
    EXPECT_EQ(load_session(dir.path(), "legacy").error().kind(), ErrorKind::not_found);
    ASSERT_TRUE(write_presentation(dir.path(), "legacy", PresentationFile{}));
    EXPECT_TRUE(load_session(dir.path(), "legacy"));

    // Snapshot and sidecar stay as they were when the load succeeded; the owner in the rewritten
    // record is the one difference, so it must be what causes the conflict.
    SessionMeta owned = native_meta("legacy");
    owned.owner = StorageOwner::Legacy;
    ASSERT_TRUE(write_meta(dir.path(), owned));
    auto conflict = load_session(dir.path(), "legacy");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(store_error_as<store_err::OwnershipConflict>(conflict.error())->operation, "load native session");

    install_native(dir, "native", kLoadFixtures / "withdrawn.events");
    SessionMeta meta = native_meta("native");
    // One above the supported 15. The log is a fixture that loads under a normal index, so the
    // refusal rests on the version in the index.
    meta.format_version = 16;
    write_plain(dir / "native.index", *encode_meta(meta, "session index"));
    auto newer = load_session(dir.path(), "native");
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().to_string(), "session events schema v16 > supported v15");

    // A reader within 8 MiB refuses a 9 MiB log instead of reading it.
    ASSERT_TRUE(write_index(dir.path(), native_meta("native")));
    // The index rewritten above has a supported version again, so the load gets as far as the
    // size. Growing the copy to 9437184 bytes puts it over the limit of 8388608 passed below; the
    // fixture in the source tree is not touched.
    fs::resize_file(dir / "native.events", 9 * 1024 * 1024);
    auto capped = load_session(dir.path(), "native", 8388608);
    ASSERT_FALSE(capped);
    EXPECT_EQ(store_error_as<store_err::TooLarge>(capped.error())->limit, 8388608u);
}

// Three states of the record are told apart: absent, unreadable and owned by Legacy. The guard
// refuses in the last one and lets the other two pass.
TEST(LoadSession, MetaReadersAndTheLegacyOwnerGuard) {
    TempDir dir;
    // A missing record is a success holding an empty optional, hence value() before the check. The
    // damaged file further down makes the Result itself fail.
    EXPECT_FALSE(read_meta_opt(dir.path(), "s1").value());
    EXPECT_TRUE(ensure_not_legacy_owned(dir.path(), "s1", "save snapshot"));
    write_plain(dir / "s1.meta", "{not json");
    // A record that cannot be decoded names no owner, so the guard does not refuse, although
    // reading the same file is an error.
    EXPECT_TRUE(ensure_not_legacy_owned(dir.path(), "s1", "save snapshot"));
    EXPECT_FALSE(read_meta_opt(dir.path(), "s1"));

    SessionMeta legacy = native_meta("s1");
    legacy.owner = StorageOwner::Legacy;
    ASSERT_TRUE(write_meta(dir.path(), legacy));
    auto stored = read_meta_opt(dir.path(), "s1");
    // Both layers are checked: the read succeeded, and it found a record.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->bytes, read_file(dir / "s1.meta"));
    // The operation given by the caller comes back in the error, so the message can say what was
    // being attempted.
    auto refused = ensure_not_legacy_owned(dir.path(), "s1", "write presentation");
    ASSERT_FALSE(refused);
    EXPECT_EQ(store_error_as<store_err::OwnershipConflict>(refused.error())->operation, "write presentation");
}

// Pairs a one-message snapshot with its encoded bytes, the form in which a commit takes a new
// snapshot. Tests also compare these bytes with the file on disk.
StoredSnapshot encoded_snapshot(std::string text) {
    SessionSnapshot s;
    Message m;
    m.text = std::move(text);
    s.messages.push_back(m);
    return StoredSnapshot{s, *encode_snapshot(s, "snapshot")};
}

StoredMeta encoded_meta(const SessionMeta& meta) { return StoredMeta{meta, *encode_meta(meta, "session index")}; }

// A native session with a stored snapshot, presentation and metadata, read as a commit reads them.
struct CommitSession {
    TempDir dir;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    CommitSession() {
        EXPECT_TRUE(write_index(dir.path(), native_meta("s1")));
        write_plain(dir / "s1.snapshot", encoded_snapshot("old").bytes);
        EXPECT_TRUE(write_presentation(dir.path(), "s1", PresentationFile{}));
    }
    // Reads the three files afresh on each call, so the result describes the folder at that
    // moment: tests that alter files must choose whether to do so before or after calling it. No
    // new snapshot or presentation is set, and the metadata to write equals the stored metadata.
    // The index must exist, since stored_meta is dereferenced.
    ConversationCommit unchanged() const {
        ConversationCommit c;
        c.stored_meta = read_meta_opt(dir.path(), "s1").value();
        c.stored_snapshot = read_snapshot_opt(dir.path(), "s1").value();
        c.stored_presentation = load_presentation_opt(dir.path(), "s1").value();
        c.meta = *c.stored_meta;
        return c;
    }
};

// Tells whether a file was written at all, which its contents cannot show when the new bytes equal
// the old. A replaced file has another inode, and one rewritten in place has another modification
// time, compared down to nanoseconds.
struct FileStamp {
    ino_t inode = 0;
    struct timespec mtime {};
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileStamp stamp_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return FileStamp{st.st_ino, st.st_mtim};
}

TEST(CommitConversation, WritesOnlyWhatChanged) {
    CommitSession s;
    // The order matters below: before[1] is the stamp of s1.ui.
    const std::vector<fs::path> files{s.dir / "s1.snapshot", s.dir / "s1.ui", s.dir / "s1.index"};
    std::vector<FileStamp> before;
    for (const auto& f : files) before.push_back(stamp_of(f));

    // New values are supplied here, but they encode to what is already stored, so the commit must
    // succeed without touching any of the three files.
    ConversationCommit same = s.unchanged();
    same.snapshot = encoded_snapshot("old");
    same.presentation = StoredPresentation{PresentationFile{}, *encode_presentation(PresentationFile{}, "presentation")};
    ASSERT_TRUE(commit_snapshot_and_presentation(s.dir.path(), "s1", std::move(same)));
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(stamp_of(files[i]), before[i]) << files[i];

    // Snapshot and turn count differ this time and no presentation is given. The two changed files
    // must be written while s1.ui keeps its original stamp.
    ConversationCommit changed = s.unchanged();
    changed.snapshot = encoded_snapshot("new");
    changed.meta = encoded_meta([] {
        SessionMeta m = native_meta("s1");
        m.turn_count = 1;
        return m;
    }());
    ASSERT_TRUE(commit_snapshot_and_presentation(s.dir.path(), "s1", std::move(changed)));
    EXPECT_EQ(read_file(s.dir / "s1.snapshot"), encoded_snapshot("new").bytes);
    EXPECT_EQ(read_meta(s.dir.path(), "s1")->turn_count, 1u);
    EXPECT_EQ(stamp_of(s.dir / "s1.ui"), before[1]);
}

TEST(CommitConversation, FailedMetadataWriteLeavesNoNewSnapshot) {
    CommitSession s;
    // Removed before unchanged() reads the folder, so the commit knows of no earlier snapshot.
    // Undoing it then means that no file remains, not that old bytes are put back.
    fs::remove(s.dir / "s1.snapshot");
    ConversationCommit c = s.unchanged();
    c.snapshot = encoded_snapshot("new");
    c.meta = encoded_meta([] {
        SessionMeta m = native_meta("s1");
        m.name = "renamed";
        return m;
    }());
    // Done after unchanged() has read the record, which needs s1.index to be a regular file.
    fs::remove(s.dir / "s1.index");
    fs::create_directory(s.dir / "s1.index");  // the metadata target is now a folder
    EXPECT_FALSE(commit_snapshot_and_presentation(s.dir.path(), "s1", std::move(c)));
    EXPECT_FALSE(fs::exists(s.dir / "s1.snapshot"));
}

TEST(CommitConversation, RefusedBeforeWriting) {
    CommitSession s;
    // The snapshot file is still on disk. With neither a new nor a stored snapshot in the commit,
    // the refusal goes by what the caller read, and the error names the path that would have held
    // it.
    ConversationCommit no_snapshot = s.unchanged();
    no_snapshot.stored_snapshot.reset();
    auto missing = commit_snapshot_and_presentation(s.dir.path(), "s1", std::move(no_snapshot));
    ASSERT_FALSE(missing);
    EXPECT_EQ(store_error_as<store_err::NotFound>(missing.error())->path, s.dir / "s1.snapshot");

    // The same rule for the presentation: the snapshot is present this time, so the error must
    // name s1.ui.
    ConversationCommit no_presentation = s.unchanged();
    no_presentation.stored_presentation.reset();
    auto no_ui = commit_snapshot_and_presentation(s.dir.path(), "s1", std::move(no_presentation));
    ASSERT_FALSE(no_ui);
    EXPECT_EQ(store_error_as<store_err::NotFound>(no_ui.error())->path, s.dir / "s1.ui");

    const std::string before = read_file(s.dir / "s1.index");
    ConversationCommit newer = s.unchanged();
    newer.snapshot = encoded_snapshot("x");
    // Changed in the decoded struct after encoding, so the version has to be checked there; the
    // stored snapshot must still hold "old" afterwards.
    newer.snapshot->snapshot.version = 2;
    newer.meta = encoded_meta(native_meta("s1"));
    newer.meta.meta.name = "changed";
    EXPECT_FALSE(commit_snapshot_and_presentation(s.dir.path(), "s1", std::move(newer)));
    EXPECT_EQ(read_file(s.dir / "s1.index"), before);
    EXPECT_EQ(read_file(s.dir / "s1.snapshot"), encoded_snapshot("old").bytes);
}

}  // namespace
}  // namespace quorvel::capabilities::session
