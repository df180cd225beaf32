// The event log: line limits, creating a native session, appends with their title side effect,
// the reading rules and failure texts, a torn final line, and peers sharing the file.
#include "capabilities/session/event_log.hpp"

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
namespace ev = kernel::session::ev;
namespace fs = std::filesystem;

// Version and inherited are left at the defaults of SessionHeader, which the exact header line
// expected further down shows as 15 and 0. The fixed time 7 and folder /w make that line, and
// comparisons with a header read back, predictable.
SessionHeader log_header(std::string id) {
    SessionHeader h;
    h.id = std::move(id);
    h.created_at = 7;
    h.cwd = "/w";
    return h;
}

// The time is derived from the sequence number (seq 3 gives 103), so two calls with the same
// arguments build equal records. Tests rely on that to compare what was read, or the raw bytes of
// the file, with a freshly built record.
EventRecord user_line(std::uint64_t seq, std::string text) {
    return EventRecord{ev::UserMessage{1, std::move(text), {}}, seq, 100 + seq};
}

// The flag user_set is what counts for the session's metadata: an append takes the name from
// titles that have it set and ignores the others.
EventRecord titled_line(std::uint64_t seq, std::string title, bool user_set) {
    return EventRecord{ev::Titled{1, std::move(title), user_set}, seq, 100 + seq};
}

// A created native session held under its lease.
struct LogSession {
    // Declared before the lease on purpose of order: members are destroyed in reverse, so the
    // lease goes while its folder still exists.
    TempDir dir;
    std::string id;
    std::shared_ptr<SessionLease> lease;

    explicit LogSession(std::string session_id = "s1") : id(std::move(session_id)) {
        lease = acquire_lease(dir.path(), id).value();
        auto created = create_event_session(dir.path(), *lease, log_header(id), native_meta(id));
        // EXPECT rather than ASSERT, since a fatal gtest assertion returns from the function and
        // cannot be used in a constructor. Tests therefore still run their body after a failed
        // creation.
        EXPECT_TRUE(created) << created.error().to_string();
    }
    fs::path events() const { return dir / (id + ".events"); }
    Result<void> append(const std::vector<EventRecord>& records) { return append_events(dir.path(), *lease, records); }
    Result<EventLog> read() const { return read_events_default(dir.path(), id, /*header_only=*/false); }
};

// Byte-exact, because these lines are the format on disk. The record's fields are given as event,
// sequence number, time, yet the line writes seq and at before the event.
TEST(EventLogLines, HeaderAndEventLinesAreCompactWithTheirKeysInOrder) {
    EXPECT_EQ(kernel::session::encode_header_line(log_header("s1")),
              "{\"header\":{\"version\":15,\"id\":\"s1\",\"created_at\":7,\"cwd\":\"/w\",\"inherited\":0}}\n");
    EXPECT_EQ(*encode_event_line(EventRecord{ev::TurnStart{3}, 9, 12}),
              "{\"seq\":9,\"at\":12,\"event\":{\"kind\":\"turn_start\",\"turn\":3}}\n");
}

TEST(EventLogLines, LineLimitCountsTheLineFeed) {
    // The length of a line with empty text, line feed included. The letter x needs no JSON escape,
    // so each further character adds exactly one byte and the text length can be computed from the
    // wanted line length.
    const std::size_t overhead = encode_event_line(user_line(1, "")).value().size();
    const std::size_t fits = 16777216 - overhead;  // a line of 16,777,215 bytes plus its line feed
    EXPECT_EQ(encode_event_line(user_line(1, std::string(fits, 'x'))).value().size(), 16777216u);
    // One byte more gives 16777217, so the limit itself is still accepted and the error reports
    // the full encoded length, not the length of the text.
    auto over = encode_event_line(user_line(1, std::string(fits + 1, 'x')));
    ASSERT_FALSE(over);
    const auto* big = store_error_as<store_err::TooLarge>(over.error());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->kind, "session event");
    EXPECT_EQ(big->limit, 16777216u);
    EXPECT_EQ(big->actual, 16777217u);
}

TEST(EventLogCreate, WritesTheHeaderLineThenTheIndex) {
    LogSession s;
    EXPECT_EQ(read_file(s.events()), kernel::session::encode_header_line(log_header("s1")));
    // The metadata of a native session lives in the index, and reading it back gives the format
    // version 15. The legacy .meta name must stay absent.
    EXPECT_EQ(read_meta(s.dir.path(), "s1")->format_version, 15u);
    EXPECT_FALSE(fs::exists(s.dir / "s1.meta"));
    EXPECT_EQ(read_event_header(s.dir.path(), "s1")->cwd, "/w");

    // A team member's header id holds '/', stored under '~'.
    TempDir dir;
    // Lease and metadata carry the file stem while the header carries the id with the slash.
    // Creation must accept this pair although the two strings differ, unlike the mismatches
    // refused in the next test.
    auto lease = acquire_lease(dir.path(), "team~alice").value();
    EXPECT_TRUE(create_event_session(dir.path(), *lease, log_header("team/alice"), native_meta("team~alice")));
}

TEST(EventLogCreate, Refusals) {
    TempDir dir;
    auto lease = acquire_lease(dir.path(), "s1").value();
    // The lease is for s1 in every case, so what differs between the calls is only the header, the
    // metadata or what already lies in the folder.
    auto create = [&](SessionHeader header, SessionMeta meta) {
        return create_event_session(dir.path(), *lease, header, meta);
    };
    auto other_meta = create(log_header("s1"), native_meta("s2"));
    ASSERT_FALSE(other_meta);
    EXPECT_EQ(other_meta.error().to_string(),
              "corrupt session events: creating \"s1\" with header \"s1\" and meta \"s2\"");
    auto other_header = create(log_header("s3"), native_meta("s1"));
    ASSERT_FALSE(other_header);
    EXPECT_NE(other_header.error().to_string().find("with header \"s3\""), std::string::npos);

    // The ids all agree here, so the owner alone causes the refusal, and it has its own error type
    // instead of Corrupt.
    SessionMeta unconfirmed = native_meta("s1");
    unconfirmed.owner = StorageOwner::Unconfirmed;
    auto owner = create(log_header("s1"), unconfirmed);
    ASSERT_FALSE(owner);
    const auto* conflict = store_error_as<store_err::OwnershipConflict>(owner.error());
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->operation, "create event session");

    // Names of both layouts block a creation: index and events from the native one, meta and
    // snapshot from the legacy one. Each entry is removed at the end of its round so that the next
    // message can name only its own path.
    for (std::string ext : {"index", "events", "meta", "snapshot"}) {
        const fs::path existing = dir / ("s1." + ext);
        fs::create_directory(existing);  // any entry counts, a folder included
        auto refused = create(log_header("s1"), native_meta("s1"));
        ASSERT_FALSE(refused) << ext;
        EXPECT_EQ(store_error_as<store_err::Corrupt>(refused.error())->message, existing.string() + " already exists");
        fs::remove(existing);
    }
    EXPECT_FALSE(fs::exists(dir / "s1.events"));
}

// The first batch mixes a stored and a live-only kind, and so does the second. Sequence numbers 1
// and 3 survive, which shows that a gap left by a skipped event is no error for the reader.
TEST(EventLogAppend, WritesBatchesInOrderAndSkipsLiveOnlyKinds) {
    LogSession s;
    ASSERT_TRUE(s.append({user_line(1, "a"), EventRecord{ev::AssistantChunk{1, 0, "d", false}, 2, 1}}));
    ASSERT_TRUE(s.append({EventRecord{ev::TurnStart{2}, 3, 5}, EventRecord{ev::ReasoningDiscarded{2, 0}, 4, 1}}));
    auto log = s.read();
    ASSERT_TRUE(log) << log.error().to_string();
    ASSERT_EQ(log->records.size(), 2u);
    // Equality covers the sequence number and the time as well as the event, so none of them may
    // change on the way through the file.
    EXPECT_EQ(log->records[0], user_line(1, "a"));
    EXPECT_EQ(log->records[1], (EventRecord{ev::TurnStart{2}, 3, 5}));
    EXPECT_EQ(log->header, log_header("s1"));

    // Only live kinds: the file is not even opened (a missing log stays missing).
    fs::remove(s.events());
    ASSERT_TRUE(s.append({EventRecord{ev::AssistantChunk{1, 0, "d", false}, 5, 1}}));
    EXPECT_FALSE(fs::exists(s.events()));
}

// Only the last title with user_set in a batch is considered. In the blank case it trims to
// nothing and the session keeps its old name; there is no falling back to the title "Earlier". In
// the last case the model's title at 3 does not displace "Two" at 2.
TEST(EventLogAppend, LastUserSetTitleNamesTheSession) {
    struct Case {
        const char* what;
        std::vector<EventRecord> batch;
        std::string name;
        bool renamed;
    };
    const Case cases[] = {
        {"title from the model", {titled_line(1, "Model title", false)}, "session-s1", false},
        {"user title trimmed", {titled_line(1, "  My work  ", true)}, "My work", true},
        {"last user title blank", {titled_line(1, "Earlier", true), titled_line(2, " \t ", true)}, "session-s1", false},
        {"last user title wins", {titled_line(1, "One", true), titled_line(2, "Two", true), titled_line(3, "x", false)},
         "Two", true},
    };
    for (const Case& c : cases) {
        // A new session for each case, so the name starts as session-s1 and user_renamed is not
        // carried over from the case before.
        LogSession s;
        ASSERT_TRUE(s.append(c.batch)) << c.what;
        SessionMeta meta = read_meta(s.dir.path(), "s1").value();
        EXPECT_EQ(meta.name, c.name) << c.what;
        EXPECT_EQ(meta.user_renamed, c.renamed) << c.what;
    }

    // A metadata update that fails leaves the append successful.
    LogSession s;
    fs::remove(s.dir / "s1.index");
    // A folder in the index's place makes the rename fail while the name still exists. That
    // matters, since an append with no index at all is refused as NotFound before it writes.
    fs::create_directory(s.dir / "s1.index");
    EXPECT_TRUE(s.append({titled_line(1, "Named", true)}));
    EXPECT_EQ(s.read()->records.size(), 1u);
}

TEST(EventLogAppend, RefusedBeforeWriting) {
    LogSession s;
    const std::string before = read_file(s.events());
    // The first record would fit by itself. The whole batch has to be encoded and checked before
    // the first byte goes out, or that record would be left in the log of a refused append.
    auto oversized = s.append({user_line(1, "fits"), user_line(2, std::string(16777216, 'x'))});
    ASSERT_FALSE(oversized);
    EXPECT_NE(store_error_as<store_err::TooLarge>(oversized.error()), nullptr);
    EXPECT_EQ(read_file(s.events()), before) << "nothing of the batch is written";

    // The index is what marks the session as native: without it the append fails and names the
    // index path, although the log and the lease are still there.
    fs::remove(s.dir / "s1.index");
    auto not_native = s.append({user_line(1, "a")});
    ASSERT_FALSE(not_native);
    EXPECT_EQ(store_error_as<store_err::NotFound>(not_native.error())->path, s.dir / "s1.index");

    LogSession other;
    // Both sessions have the id s1, so the folder is the only difference. A lease is good for one
    // session in one folder, not for every session of the same name.
    auto lease_elsewhere = append_events(other.dir.path(), *s.lease, {user_line(1, "a")});
    ASSERT_FALSE(lease_elsewhere);
    EXPECT_NE(store_error_as<store_err::LeaseMismatch>(lease_elsewhere.error()), nullptr);
}

TEST(EventLogAppend, FileLimitAppliesToTheWholeBatch) {
    LogSession s;
    fs::resize_file(s.events(), 536870000);  // sparse
    // Pads the text so that the encoded line, with its framing and line feed, is exactly 1000
    // bytes. The sums below depend on it.
    std::string text(1000 - encode_event_line(user_line(1, "")).value().size(), 'x');
    ASSERT_EQ(encode_event_line(user_line(1, text)).value().size(), 1000u);
    auto refused = s.append({user_line(1, text)});
    ASSERT_FALSE(refused);
    const auto* big = store_error_as<store_err::TooLarge>(refused.error());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->kind, "session events");
    EXPECT_EQ(big->limit, 536870912u);
    // The size the file would have had: 536870000 + 1000 = 536871000, which is 88 over the limit
    // of 536870912. The file keeps its old size.
    EXPECT_EQ(big->actual, 536871000u);
    EXPECT_EQ(fs::file_size(s.events()), 536870000u);

    // Now 536869912 + 1000 = 536870912, equal to the limit, which is allowed. The new text has the
    // same length, so the line is still 1000 bytes.
    fs::resize_file(s.events(), 536870912 - 1000);  // exactly at the limit once written
    text.assign(text.size(), 'y');
    EXPECT_TRUE(s.append({user_line(1, text)}));
}

// A crash mid-append leaves a torn final line: reads leave it out, the next append cuts it; a
// complete final line without its line feed is ended before anything is appended after it.
TEST(EventLogAppend, MendsTheTailAnInterruptedAppendLeft) {
    LogSession s;
    ASSERT_TRUE(s.append({user_line(1, "kept")}));
    const std::string whole = read_file(s.events());
    const std::string next = encode_event_line(user_line(2, "lost")).value();
    // Half a line with no line feed at its end, as a write cut short would leave it.
    write_plain(s.events(), whole + next.substr(0, next.size() / 2));

    auto torn = s.read();
    ASSERT_TRUE(torn) << torn.error().to_string();
    ASSERT_EQ(torn->records.size(), 1u);

    ASSERT_TRUE(s.append({user_line(3, "after")}));
    // The half line is gone and the new line starts where it began. Appending straight after the
    // fragment would have joined both into one unreadable line.
    EXPECT_EQ(read_file(s.events()), whole + encode_event_line(user_line(3, "after")).value());

    const std::string complete = read_file(s.events());
    write_plain(s.events(), complete + next.substr(0, next.size() - 1));  // all but its line feed
    // The records now stand in the order 1, 3, 2. The reader takes the line that lacks only its
    // line feed as a full record and does not insist on rising sequence numbers.
    EXPECT_EQ(s.read()->records.size(), 3u);
    ASSERT_TRUE(s.append({user_line(4, "glued?")}));
    // This tail is complete JSON, so it is kept and gets its missing line feed, where the torn one
    // was cut.
    EXPECT_EQ(read_file(s.events()), complete + next + encode_event_line(user_line(4, "glued?")).value());
    EXPECT_EQ(s.read()->records.size(), 4u);
}

// One log text and the outcome of reading it in full. A leading @ in the expected error stands for
// the path of the log, which is known only once the temporary folder exists.
struct ReadCase {
    const char* what;
    std::string text;
    std::string error;  // the error's display text after the path prefix; empty when the read succeeds
    // Compared only when the read succeeds; failing cases leave it at 0.
    std::size_t records = 0;
};

TEST(EventLogRead, LinesAndFailures) {
    const std::string header = "{\"header\":{\"version\":15,\"id\":\"s1\",\"created_at\":1}}\n";
    const std::string turn = "{\"seq\":1,\"at\":2,\"event\":{\"kind\":\"turn_start\",\"turn\":1}}";
    // A final line without a line feed may be torn and is dropped when it does not parse; the same
    // kind of damage followed by a line feed is an error. Blank lines count towards the number
    // reported: header on 1, blanks on 2 and 3, so {oops} is on 4. An unknown event kind or value
    // name is reported as schema v16, just like a header of version 16, even when the header says
    // 15 or is absent.
    const ReadCase cases[] = {
        {"blank lines skipped", "\n \t\r\f\n" + header + "\n" + turn + "\n\n", "", 1},
        {"final line without line feed", header + turn, "", 1},
        {"torn final line left out", header + turn + "\n{\"seq\":2,\"at\":3,\"ev", "", 1},
        {"events before any header", turn + "\n", "", 1},
        {"no at reads as 0, null header ignored",
         "{\"header\":null,\"seq\":1,\"event\":{\"kind\":\"turn_start\",\"turn\":1}}\n", "", 1},
        {"older header version", "{\"header\":{\"version\":3,\"id\":\"s1\",\"created_at\":1}}\n" + turn, "", 1},
        {"bad line counted after blanks", header + "\n\n{oops}\n" + turn + "\n",
         "@:4: invalid JSON at line 1, column 2: syntax error while parsing object key - invalid literal; expected string literal"},
        {"bad final line that ends with a line feed", header + turn + "\n{\"seq\":2,\"ev\n",
         "@:3: invalid JSON"},
        {"not a record", header + "{\"seq\":1}\n", "@:2: not a record"},
        {"bad event", header + "{\"seq\":1,\"event\":{\"kind\":\"turn_start\"}}\n",
         "@:2: turn_start missing field `turn`"},
        {"event without a kind", header + "{\"seq\":1,\"event\":{}}\n", "@:2:  missing field `kind`"},
        {"duplicate key", header + "{\"seq\":1,\"seq\":1,\"event\":{}}\n", "@:2: invalid JSON"},
        {"unknown kind", header + "{\"seq\":1,\"event\":{\"kind\":\"teleported\",\"turn\":1}}\n",
         "session events schema v16 > supported v15"},
        {"unknown value name", "{\"seq\":1,\"event\":{\"kind\":\"rewound\",\"turn\":1,\"to\":1,\"scope\":\"Sideways\"}}\n",
         "session events schema v16 > supported v15"},
        {"newer header", "{\"header\":{\"version\":16,\"id\":\"s1\",\"created_at\":1}}\n",
         "session events schema v16 > supported v15"},
    };
    for (const ReadCase& c : cases) {
        TempDir dir;
        write_plain(dir / "s1.events", c.text);
        auto log = read_events_default(dir.path(), "s1", /*header_only=*/false);
        if (c.error.empty()) {
            ASSERT_TRUE(log) << c.what << ": " << log.error().to_string();
            EXPECT_EQ(log->records.size(), c.records) << c.what;
            continue;
        }
        ASSERT_FALSE(log) << c.what;
        std::string expected = c.error;
        if (expected.starts_with("@")) expected = (dir / "s1.events").string() + expected.substr(1);
        const SessionStoreError* e = store_error(log.error());
        ASSERT_NE(e, nullptr) << c.what;
        // Corrupt messages are compared by their beginning, so a case may leave out the tail of
        // the JSON parser's text. Other errors, here the schema ones, must match in full.
        if (const auto* bad = e->as<store_err::Corrupt>()) {
            EXPECT_EQ(bad->kind, "session events") << c.what;
            EXPECT_TRUE(bad->message.starts_with(expected)) << c.what << ": " << bad->message;
        } else {
            EXPECT_EQ(e->display(), expected) << c.what;
        }
    }
}

TEST(EventLogRead, HeaderOnlyAndLimits) {
    TempDir dir;
    const std::string header = "{\"header\":{\"version\":15,\"id\":\"s1\",\"created_at\":1}}\n";
    // The second line would fail a full read with a schema error. That the header-only read
    // succeeds shows that it does not decode what follows the header.
    write_plain(dir / "s1.events", header + "{\"seq\":1,\"event\":{\"kind\":\"teleported\"}}\n");
    auto head = read_events_default(dir.path(), "s1", /*header_only=*/true);
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_TRUE(head->header && head->records.empty());

    write_plain(dir / "s2.events", "{\"seq\":1,\"at\":2,\"event\":{\"kind\":\"turn_start\",\"turn\":1}}\n");
    // A full read accepts a log without a header, but asking for the header itself must fail, with
    // the session named in the message.
    auto none = read_event_header(dir.path(), "s2");
    ASSERT_FALSE(none);
    EXPECT_EQ(store_error_as<store_err::Corrupt>(none.error())->message, "s2: no header");

    auto capped = read_event_log(dir.path(), "s1", 10, /*header_only=*/false);
    ASSERT_FALSE(capped);
    EXPECT_EQ(store_error_as<store_err::TooLarge>(capped.error())->limit, 10u);
    // A missing log is reported as not found and does not turn into an empty log or a limit error.
    EXPECT_EQ(read_event_log(dir.path(), "missing", 10, false).error().kind(), ErrorKind::not_found);
}

// A header read takes the log's first line alone when that line is the header, and otherwise
// falls back to the whole file: either way it answers what parsing the whole file would.
TEST(EventLogRead, HeaderOnlyReadsAnswerAsTheWholeFileWould) {
    const std::string header = "{\"header\":{\"version\":15,\"id\":\"s1\",\"created_at\":1}}\n";
    // The cwd of 40000 bytes keeps the line feed out of the first block read, so the shortcut has
    // to go on reading until the line is complete.
    const std::string wide = "{\"header\":{\"version\":15,\"id\":\"s1\",\"created_at\":1,\"cwd\":\"" +
                             std::string(40000, 'w') + "\"}}\n";  // spans several read blocks
    const std::string turn = "{\"seq\":1,\"at\":2,\"event\":{\"kind\":\"turn_start\",\"turn\":1}}\n";
    const std::pair<const char*, std::string> cases[] = {
        {"header first", header + turn},
        {"header over several blocks", wide + turn},
        {"header without a line feed", header.substr(0, header.size() - 1)},
        {"blank line first", "\n" + header + turn},
        {"record first", turn + header},
        {"no header", turn},
        {"empty file", ""},
        {"bad first line", "{oops}\n" + header},
        {"newer header", "{\"header\":{\"version\":16,\"id\":\"s1\",\"created_at\":1}}\n"},
        {"header then garbage", header + "{oops}\n\x01\x02"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        const fs::path path = dir / "s1.events";
        write_plain(path, text);
        auto head = read_events_default(dir.path(), "s1", /*header_only=*/true);
        // The reference answer: the parser given every byte of the file. It gets the same path, so
        // the error texts can be compared word for word as well.
        auto whole = parse_event_log(read_file(path), path, /*header_only=*/true);
        // The message is built only when the two disagree, and then it shows the error of
        // whichever side failed.
        ASSERT_EQ(head.has_value(), whole.has_value()) << (head ? whole.error() : head.error()).to_string();
        if (!head) {
            EXPECT_EQ(head.error().to_string(), whole.error().to_string());
            continue;
        }
        EXPECT_EQ(head->header, whole->header);
        EXPECT_EQ(head->records, whole->records);
    }
}

// The rchar counter in /proc/self/io is the number of bytes this process has obtained through read
// calls, whether they came from disk or from the page cache. The result is 0 when the counter is
// not listed.
std::uint64_t bytes_read_so_far() {
    std::istringstream io(read_file("/proc/self/io"));
    for (std::string key, value; io >> key >> value;)
        if (key == "rchar:") return std::stoull(value);
    return 0;
}

TEST(EventLogRead, HeaderOfALongLogReadsOnlyItsHead) {
    TempDir dir;
    const fs::path path = dir / "s1.events";
    // The id differs from the file stem s1, and reading the header returns it as written without
    // comparing the two.
    write_plain(path, "{\"header\":{\"version\":15,\"id\":\"team/a\",\"created_at\":1}}\n");
    fs::resize_file(path, 64 * 1024 * 1024);  // a long tail after the header line
    const std::uint64_t before = bytes_read_so_far();
    auto header = read_event_header(dir.path(), "s1");
    const std::uint64_t spent = bytes_read_so_far() - before;
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->id, "team/a");
    // Reading the whole file would cost at least 64 MiB. The bound of 1 MiB leaves room for
    // block-sized reads and for reading the counter file itself.
    EXPECT_LT(spent, 1024u * 1024u);
}

TEST(EventLogPeers, AnAppendWaitsForAnotherProcessHoldingTheLog) {
    LogSession s;
    FlockPeer peer(s.events());
    ASSERT_TRUE(peer.held());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_TRUE(s.append({user_line(1, "waited")}));
        done = true;
    });
    // Time for the writer to reach the lock. The append must neither finish nor fail while the
    // peer holds the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    // The release has to come before the join, since the writer is waiting for this very lock.
    peer.release();
    writer.join();
    ASSERT_TRUE(done.load());
    EXPECT_EQ(s.read()->records, std::vector<EventRecord>{user_line(1, "waited")});
}

TEST(EventLogPeers, ReaderDuringAppendsSeesWholeLinesOnly) {
    LogSession s;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::size_t seen = 0;
        while (writing.load()) {
            auto log = s.read();
            // The log only grows, so a read that fails or finds fewer records than an earlier one
            // counts as a failure.
            if (!log || log->records.size() < seen) {
                ++failures;
                continue;
            }
            seen = log->records.size();
            // The writer numbers its records from 1 without gaps, so record i must carry i + 1.
            // Each read is therefore an unbroken beginning of the log, however far the writer has
            // come.
            for (std::size_t i = 0; i < log->records.size(); ++i)
                if (log->records[i].seq != i + 1) ++failures;
            ++reads;
        }
    });
    // The text length runs from 0 to 299 and starts over, so line ends fall at ever different
    // offsets for the reader to meet.
    for (std::uint64_t i = 1; i <= 10000; ++i) ASSERT_TRUE(s.append({user_line(i, std::string(i % 300, 'r'))}));
    writing = false;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    // Guards against a pass in which the reader never completed a single check.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(s.read()->records.size(), 10000u);
}

TEST(EventLogPeers, EveryWrittenLineParsesWithJqKeysInOrder) {
    LogSession s;
    // The text holds a line feed, quotes and a letter outside ASCII. Unless the line feed is
    // escaped, the record would spread over two lines and jq would reject it.
    ASSERT_TRUE(s.append({user_line(1, "héllo \"quoted\"\n"), titled_line(2, "T", false),
                          EventRecord{ev::TurnEnd{1, kernel::StopReason::Stopped, std::string("e")}, 3, 4}}));
    const fs::path out = s.dir / "keys.txt";
    // A parser independent of the code under test; keys_unsorted lists keys in file order, where
    // plain keys would sort them and hide a wrong order. The test needs jq to be installed. One
    // header and three events give four lines of output.
    ASSERT_TRUE(sh("jq -c 'keys_unsorted' " + quote(s.events()) + " > " + quote(out)));
    EXPECT_EQ(read_file(out), "[\"header\"]\n[\"seq\",\"at\",\"event\"]\n[\"seq\",\"at\",\"event\"]\n[\"seq\",\"at\",\"event\"]\n");
    ASSERT_TRUE(sh("head -1 " + quote(s.events()) + " | jq -c '.header | keys_unsorted' > " + quote(out)));
    EXPECT_EQ(read_file(out), "[\"version\",\"id\",\"created_at\",\"cwd\",\"inherited\"]\n");
}

}  // namespace
}  // namespace quorvel::capabilities::session
