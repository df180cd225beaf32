// Reference projections: shortening of stored events, loading another session's log under its
// limits and failure texts, a log held by a writer, a torn final line, and which catalogue
// entries may be referenced.
#include "capabilities/session/reference_projection.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/shorten_event.hpp"
#include "capabilities/session/store_fixture.hpp"
#include "kernel/anchored_summary.hpp"
#include "support/recording_clock.hpp"

namespace quorvel::capabilities::session {
namespace reference_projection_tests {

using namespace testing;
namespace ev = kernel::session::ev;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each pass appends a single digit, so the result is exactly `chars` long: numbered(12) is
// "012345678901". The text is ASCII, so substr offsets in the expectations count characters as
// well as bytes.
std::string numbered(std::size_t chars) {
    std::string text;
    for (std::size_t i = 0; text.size() < chars; ++i) text += std::to_string(i % 10);
    return text;
}

// One row of the table: `event` is shortened with `query`, where no value means no search word,
// and must end up equal to `expected`. `shortened` is the flag the call should leave behind, which
// is a separate matter from whether the event changed.
struct ShortenCase {
    const char* name;
    Json event;
    std::optional<std::string> query;
    Json expected;
    bool shortened;
};

// The window is 8,000 characters. A 10,000-character text that keeps its end is therefore
// substr(2000), and one that keeps its start is substr(0, 8000). The first row changes several
// members and still expects false, because blanking members does not count as shortening; the flag
// reports a cut to the window.
TEST(ShortenEvent, MembersAreDroppedBlankedOrCutToTheirWindow) {
    const std::string long_text = numbered(10000);
    // The word starts at 5000, so its window opens at 5000 - 2000 = 3000. The text is 10,006
    // characters long, which leaves 7,006 after that point: substr(3000, 8000) stops at the end of
    // the text and the expected value is shorter than a full window.
    std::string with_word = std::string(5000, 'a') + "Needle" + std::string(5000, 'b');
    // Without a query a long `text` keeps its end; the marker at the front is what turns this one
    // round to keep its start. The 9,000 characters behind it push the text past the window, so a
    // cut has to happen.
    const std::string anchored = std::string(kernel::compaction::kAnchorMarker) + std::string(9000, 'x');
    const std::vector<ShortenCase> cases = {
        {"reasoning, images and arguments",
         Json{{"kind", "assistant_message"}, {"reasoning", "secret"}, {"reasoning_blocks", Json::array({1})},
              {"images", Json::array({"a"})}, {"tool_calls", Json::array({Json{{"arguments", "{\"x\":1}"}}})}},
         std::nullopt,
         Json{{"kind", "assistant_message"}, {"reasoning", ""}, {"reasoning_blocks", Json::array()},
              {"images", Json::array()}, {"tool_calls", Json::array({Json{{"arguments", "{}"}}})}},
         false},
        {"a long tool result keeps its end", Json{{"content", long_text}}, std::nullopt,
         Json{{"content", long_text.substr(2000)}}, true},
        {"a long summary keeps its start", Json{{"summary", long_text}}, std::nullopt,
         Json{{"summary", long_text.substr(0, 8000)}}, true},
        {"an anchored text keeps its start", Json{{"text", anchored}}, std::nullopt,
         Json{{"text", anchored.substr(0, 8000)}}, true},
        {"a query picks the window 2,000 characters before it", Json{{"text", with_word}}, "needle",
         Json{{"text", with_word.substr(3000, 8000)}}, true},
        {"a query near the start windows from the start", Json{{"text", "NEEDLE" + long_text}}, "needle",
         Json{{"text", ("NEEDLE" + long_text).substr(0, 8000)}}, true},
        {"a missing query falls back to the end", Json{{"text", long_text}}, "absent",
         Json{{"text", long_text.substr(2000)}}, true},
        {"8,000 characters stay whole", Json{{"text", std::string(8000, 'z')}}, std::nullopt,
         Json{{"text", std::string(8000, 'z')}}, false},
    };
    for (const ShortenCase& c : cases) {
        // shorten_event edits its argument in place, so each row works on a copy and leaves the
        // const table alone.
        Json value = c.event;
        bool shortened = false;
        // The conversion from an optional string to an optional view is spelled out here. The view
        // points into the row's own string, which outlives the call.
        events::shorten_event(value, c.query ? std::optional<std::string_view>(*c.query) : std::nullopt, shortened);
        // ordered_json compares object members in order too, so the expected objects list their
        // members in the order of the input.
        EXPECT_EQ(value, c.expected) << c.name;
        EXPECT_EQ(shortened, c.shortened) << c.name;
    }
}

TEST(ShortenEvent, AQueryWindowStillHoldsTheMatchAfterCharactersThatGrowWhenLowered) {
    // Each "İ" lower-cases to two characters; the window must be placed in the original text.
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "İ";
    // In the original text the word starts at 3000 + 6000 = 9000, so the window opens at 7000. In
    // a lower-cased copy it would start at 12000, and a window opened at 10000 of the original
    // would begin past the word and lose it.
    text += std::string(6000, 'x') + "Needle" + std::string(3000, 'y');
    Json value{{"text", text}};
    bool shortened = false;
    events::shorten_event(value, std::string_view("needle"), shortened);
    const std::string kept = value["text"].get<std::string>();
    EXPECT_NE(kept.find("Needle"), std::string::npos);
    // Opening at 7000 skips the 3,000 grown characters and 4,000 of the 6,000 x's. What remains is
    // 2,000 x's, the word and the 3,000 y's, which is 5,006 characters and fits in the window.
    EXPECT_EQ(kept, std::string(2000, 'x') + "Needle" + std::string(3000, 'y'));
    EXPECT_TRUE(shortened);
}

TEST(ShortenEvent, CutsCountCharactersNotBytes) {
    std::string text;
    for (int i = 0; i < 9000; ++i) text += "数";
    Json value{{"text", text}};
    bool shortened = false;
    events::shorten_event(value, std::nullopt, shortened);
    // The character takes three bytes in UTF-8, so 8,000 kept characters are 24,000 bytes. A cut
    // after 8,000 bytes would also split a character, since 8,000 is not a multiple of three.
    EXPECT_EQ(value["text"].get<std::string>().size(), 8000u * 3);
}

// The creation time is fixed and the id is free, so a test can also write a header that names a
// different session than the file it is put in.
SessionHeader projection_header(std::string id) {
    SessionHeader h;
    h.id = std::move(id);
    h.created_at = 7;
    return h;
}

// A complete turn takes four consecutive sequence numbers, first_seq to first_seq + 3, so a turn
// starting at 1 is followed by one starting at 5. The answer carries the reasoning text
// "thinking", which gives the projection something to remove.
std::vector<EventRecord> one_turn(std::uint64_t first_seq, std::uint64_t turn, std::string user, std::string answer) {
    return {EventRecord{ev::TurnStart{turn}, first_seq, 1},
            EventRecord{ev::UserMessage{turn, std::move(user), {}}, first_seq + 1, 2},
            EventRecord{ev::AssistantMessage{turn, 0, std::move(answer), "thinking", {}, {}, {}}, first_seq + 2, 3},
            EventRecord{ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt}, first_seq + 3, 4}};
}

// A native session with the given records, created under a lease that is then released.
struct ReferencedSession {
    TempDir dir;
    std::string id = "ref-1";
    explicit ReferencedSession(const std::vector<EventRecord>& records, SessionMeta meta = native_meta("ref-1")) {
        auto lease = acquire_lease(dir.path(), id).value();
        auto created = create_event_session(dir.path(), *lease, projection_header(id), meta, records);
        // A fatal assertion returns from the function it stands in, which a constructor does not
        // allow, so a failed creation is recorded with EXPECT and the test runs on.
        EXPECT_TRUE(created) << created.error().to_string();
    }
    fs::path events() const { return dir / (id + ".events"); }
    // Adds the bytes as they are, with no line end of its own, so a test can leave a line
    // unfinished. The stream is a temporary that closes at the end of the statement, so the next
    // load reads the bytes from disk.
    void append_raw(const std::string& bytes) const {
        std::ofstream(events(), std::ios::app | std::ios::binary) << bytes;
    }
    // The defaults ask for the request view without a query. The writer's lease ended with the
    // constructor, so a load does not compete with this fixture for the log.
    Result<reference::ReferenceProjection> load(bool raw = false, std::optional<std::string_view> query = {}) const {
        return reference::load_projection(dir.path(), id, query, raw, clock);
    }
    // Keeps the waits a load asks for, so a test can compare them. It is mutable because load() is
    // const and still has to hand the clock over for recording.
    mutable quorvel::testing::RecordingClock clock;
};

TEST(LoadProjection, AssemblesTheConversationWithoutReasoningAndNamesTheLastSequence) {
    auto records = one_turn(1, 1, "hello", "world");
    auto second = one_turn(5, 2, "again", numbered(10000));
    records.insert(records.end(), second.begin(), second.end());
    ReferencedSession session(records);
    auto projection = session.load();
    ASSERT_TRUE(projection) << projection.error().to_string();
    EXPECT_EQ(projection->meta.id, "ref-1");
    // The two turns use sequences 1 to 4 and 5 to 8. The last number belongs to the end-of-turn
    // record, which yields no message: eight records make four messages, two from the user and two
    // answers.
    EXPECT_EQ(projection->last_sequence, 8u);
    EXPECT_TRUE(projection->shortened);
    ASSERT_EQ(projection->messages.size(), 4u);
    EXPECT_EQ(projection->messages[0].text, "hello");
    EXPECT_EQ(projection->messages[3].text, numbered(10000).substr(2000));
    // Reasoning may be absent or present but empty; both count as removed.
    for (const auto& m : projection->messages) EXPECT_FALSE(m.reasoning && !m.reasoning->empty());
}

TEST(LoadProjection, RawModeKeepsAnUndoneTurnThatTheRequestViewDrops) {
    auto records = one_turn(1, 1, "kept", "a");
    auto undone = one_turn(5, 2, "undone later", "b");
    records.insert(records.end(), undone.begin(), undone.end());
    // The interruption is appended after the turn it undoes, as sequence 9, and the records of
    // turn 2 stay in the log. That is why raw mode can still show them while the request view
    // leaves them out.
    records.push_back(EventRecord{ev::Interrupted{2, true}, 9, 5});
    ReferencedSession session(records);
    auto raw = session.load(/*raw=*/true);
    ASSERT_TRUE(raw) << raw.error().to_string();
    auto effective = session.load(/*raw=*/false);
    ASSERT_TRUE(effective) << effective.error().to_string();
    auto holds = [](const std::vector<kernel::Message>& messages, std::string_view text) {
        return std::any_of(messages.begin(), messages.end(), [&](const kernel::Message& m) { return m.text == text; });
    };
    EXPECT_TRUE(holds(raw->messages, "undone later"));
    EXPECT_FALSE(holds(effective->messages, "undone later"));
}

// A load that succeeds unexpectedly gives "(loaded)", so the comparison fails with a readable text
// and error() is not called on a success.
std::string error_text(const Result<reference::ReferenceProjection>& r) {
    return r ? std::string("(loaded)") : r.error().to_string();
}

// The damaged logs below join these lines without a separator, so they depend on each formatted
// line bringing its own line end.
std::string event_line(std::uint64_t seq, std::string text = "x") {
    return kernel::session::format_event_line(EventRecord{ev::UserMessage{1, std::move(text), {}}, seq, 1});
}

TEST(LoadProjection, DamagedLogsFailWithTheirTexts) {
    struct Case {
        const char* name;
        std::string log;  // the whole .events file
        std::string expected;
    };
    const std::string header = kernel::session::encode_header_line(projection_header("ref-1"));
    // Sequences must rise strictly, so 4 followed by 4 is refused, and an event ahead of the
    // header gets the same text. The last row holds nothing but blank lines: these are passed
    // over, so the failure is the missing header and not a damaged line.
    const std::vector<Case> cases = {
        {"equal sequences", header + event_line(4) + event_line(4),
         "corrupt session events: missing header or non-increasing sequence"},
        {"an event before the header", event_line(1) + header, "corrupt session events: missing header or non-increasing sequence"},
        {"a second header", header + event_line(1) + header, "corrupt session events: not an event record"},
        {"another session's header", kernel::session::encode_header_line(projection_header("ref-2")) + event_line(1),
         "corrupt session events: invalid reference session header"},
        {"no header at all", "\n  \n", "corrupt session events: missing session header"},
    };
    for (const Case& c : cases) {
        // The session is created properly first and then has its log replaced, so its metadata is
        // valid and the failure comes from the log alone.
        ReferencedSession session({});
        write_plain(session.events(), c.log);
        EXPECT_EQ(error_text(session.load()), c.expected) << c.name;
    }
}

TEST(LoadProjection, RefusesOtherOwnersNewerFormatsAndRawSnapshots) {
    SessionMeta legacy = native_meta("ref-1");
    // All three sessions here start as valid native ones and then have one thing changed on disk,
    // which ties each refusal to that change.
    ReferencedSession owned_elsewhere({});
    legacy.owner = StorageOwner::Legacy;
    ASSERT_TRUE(write_meta(owned_elsewhere.dir.path(), legacy));
    EXPECT_EQ(error_text(owned_elsewhere.load()),
              "session \"ref-1\" is owned by Legacy; reference session is not allowed");

    ReferencedSession newer({});
    SessionMeta future = native_meta("ref-1");
    future.format_version = 16;
    ASSERT_TRUE(write_meta(newer.dir.path(), future));
    // The full text is left open; the message only has to name the version that was found.
    EXPECT_NE(error_text(newer.load()).find("16"), std::string::npos) << error_text(newer.load());

    ReferencedSession unmigrated({});
    // With the index gone and just the metadata written again, the session counts as an unmigrated
    // snapshot. The load has to ask for raw mode, since raw history is what such a session cannot
    // supply.
    fs::remove(unmigrated.dir / "ref-1.index");
    ASSERT_TRUE(write_meta(unmigrated.dir.path(), native_meta("ref-1")));
    EXPECT_EQ(error_text(unmigrated.load(/*raw=*/true)),
              "corrupt session reference: raw history is unavailable for an unmigrated snapshot");
}

TEST(LoadProjection, ALogHeldByAWriterFailsAfterThreeShortRetries) {
    ReferencedSession session(one_turn(1, 1, "a", "b"));
    // The peer holds a lock on the log itself, so the reader meets a busy file although the
    // session's lease is free.
    FlockPeer writer(session.events());
    ASSERT_TRUE(writer.held());
    const std::string error = error_text(session.load());
    EXPECT_NE(error.find("ref-1.events"), std::string::npos) << error;
    using std::chrono::milliseconds;
    // The whole list is compared, so both the number of waits and their growing lengths are fixed:
    // 10 + 30 + 60 = 100 ms before the load gives up.
    EXPECT_EQ(session.clock.sleeps(), (std::vector<milliseconds>{milliseconds(10), milliseconds(30), milliseconds(60)}));
    writer.release();
    // The same session loads once the writer lets go, so the failure came from the lock and left
    // nothing behind.
    EXPECT_TRUE(session.load());
}

TEST(LoadProjection, ATornFinalLineIsLeftOutButADamagedInnerLineFails) {
    ReferencedSession session(one_turn(1, 1, "a", "b"));
    // The line breaks off inside a member name and has no line end, as after a write that was cut
    // short.
    session.append_raw("{\"seq\":5,\"at\":1,\"ev");
    auto torn = session.load();
    ASSERT_TRUE(torn) << torn.error().to_string();
    // The unfinished line carries sequence 5, but the last complete record is 4, and that is the
    // number reported.
    EXPECT_EQ(torn->last_sequence, 4u);
    session.append_raw("\n" + event_line(6));
    EXPECT_NE(error_text(session.load()).find("ref-1.events:6: "), std::string::npos) << error_text(session.load());
}

TEST(LoadProjection, LimitsOfTheProjection) {
    // Each event stays near 8,000 characters once shortened, so about 1,050 of them pass 8 MiB.
    std::vector<EventRecord> records;
    // 8,388,608 / 8,000 is about 1,048.6, so 1,100 messages of 8,000 kept characters, 8.8 million
    // in all, are past the limit by a clear margin. The limit therefore applies even after each
    // event has been shortened.
    for (std::uint64_t seq = 1; seq <= 1100; ++seq)
        records.push_back(EventRecord{ev::UserMessage{1, numbered(9000), {}}, seq, 1});
    ReferencedSession big(records);
    const std::string error = error_text(big.load());
    EXPECT_NE(error.find("reference projection"), std::string::npos) << error;
    EXPECT_NE(error.find("8388608"), std::string::npos) << error;

    ReferencedSession long_line({});
    // The line is one character over the limit and consists of spaces. Blank lines are otherwise
    // passed over, so this also requires the length to be checked before the content is looked at.
    write_plain(long_line.events(), kernel::session::encode_header_line(projection_header("ref-1")) +
                                        std::string(reference::kProjectionLineLimit + 1, ' ') + "\n");
    EXPECT_NE(error_text(long_line.load()).find("transcript line"), std::string::npos) << error_text(long_line.load());
}

TEST(CanReference, OnlyNativeSessionsOfThisVersionWithAValidIdentity) {
    CatalogEntry entry;
    entry.id = "abc";
    entry.project_bucket = "0123456789abcdef";
    // The unchanged entry must be accepted first; otherwise the refusals below would prove nothing
    // about the single change each row makes.
    EXPECT_TRUE(reference::can_reference(entry));
    struct Case {
        const char* name;
        // The rows use lambdas that capture nothing, so a plain function pointer is enough to hold
        // them.
        void (*change)(CatalogEntry&);
    };
    const Case cases[] = {
        {"delegated", [](CatalogEntry& e) { e.origin = SessionOrigin::Delegated; }},
        {"newer version", [](CatalogEntry& e) { e.needs_newer_version = true; }},
        {"legacy file alone", [](CatalogEntry& e) { e.source = CatalogEntrySource::LegacyFile; }},
        {"15-digit bucket", [](CatalogEntry& e) { e.project_bucket.pop_back(); }},
        {"dotted id", [](CatalogEntry& e) { e.id = "a.b"; }},
    };
    for (const Case& c : cases) {
        // Each row changes a fresh copy, so changes do not add up from row to row. Dropping one
        // digit leaves 15 of the 16 a bucket needs.
        CatalogEntry changed = entry;
        c.change(changed);
        EXPECT_FALSE(reference::can_reference(changed)) << c.name;
    }
}

}  // namespace reference_projection_tests
}  // namespace quorvel::capabilities::session
