// Opening sessions: a legacy-layout session becomes native with its conversation unchanged,
// refusals come before any write, the user-set title reaches the log once, a legacy session's
// interrupted prompt is offered only when safe, and a log torn by a killed writer still opens.
#include "capabilities/session/open_session.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/in_flight.hpp"
#include "capabilities/session/legacy_fixture.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reconcile.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
using kernel::Message;
using kernel::Role;
using kernel::SessionSnapshot;
namespace fs = std::filesystem;
namespace ks = kernel::session;

// Opens sessions in temporary folders through open_under_lease, open_under_lease_with_history and
// open_for_runtime, and compares the files, events and messages that result. A folder is seeded
// from the legacy fixture, by seed_legacy or by make_native, and the opening call gets the folder
// together with a lease taken on the session. The first two functions turn a legacy layout into an
// event log with an index and keep the old files under .migrated names; the second also hands back
// the conversation and an interrupted prompt. Two tests fork a child that dies while writing, so
// they need a POSIX system.
const fs::path kLegacyFixture = fs::path(QUORVEL_SOURCE_DIR) / "tests/capabilities/session/fixtures/legacy";
const std::string kFixtureId = "legacy-fixture";

// Returns a set because a directory lists its entries in no fixed order. Comparing whole sets also
// brings stray files to light.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
}

// ASSERT cannot be used in a function that returns a value. A failed read is therefore recorded
// with EXPECT, and the caller goes on with an empty list.
std::vector<ks::EventRecord> records_of(const fs::path& dir, const std::string& id) {
    auto log = read_events_default(dir, id, /*header_only=*/false);
    EXPECT_TRUE(log) << log.error().to_string();
    return log ? log->records : std::vector<ks::EventRecord>{};
}

// A native session with a header and the given events.
void make_native(const fs::path& dir, const SessionLease& lease, const SessionMeta& meta,
                 const std::vector<ks::EventRecord>& records, std::uint64_t inherited = 0) {
    ks::SessionHeader header;
    header.id = meta.id;
    header.inherited = inherited;
    // A failing ASSERT returns from this helper only; the failure is recorded, but the calling
    // test keeps running.
    ASSERT_TRUE(create_event_session(dir, lease, header, meta));
    if (!records.empty()) {
        ASSERT_TRUE(append_events(dir, lease, records));
    }
}

// Leaves the time at 0. The caller supplies the sequence number and keeps its list counting up
// from 1.
ks::EventRecord at_seq(ks::SessionEvent event, std::uint64_t seq) { return ks::EventRecord{std::move(event), seq, 0}; }

// Takes sequence numbers 1 to 3 in turn 1, so an event added after it starts at 4.
std::vector<ks::EventRecord> one_turn(const std::string& prompt, const std::string& answer) {
    return {at_seq(ks::ev::TurnStart{1}, 1), at_seq(ks::ev::UserMessage{1, prompt, {}}, 2),
            at_seq(ks::ev::AssistantMessage{1, 1, answer, "", {}, {}, {}}, 3)};
}

TEST(OpenSession, LegacyFixtureBecomesNativeWithTheSameConversation) {
    // Read from the fixture folder and not from the copy, where the snapshot has been renamed by
    // the time the conversations are compared.
    const SessionSnapshot legacy = *decode_snapshot(read_file(kLegacyFixture / (kFixtureId + ".snapshot")));
    for (bool with_history : {false, true}) {
        SCOPED_TRACE(with_history ? "open_under_lease_with_history" : "open_under_lease");
        TempDir root;
        const fs::path dir = root / "project";
        // The cut-over renames and writes files, so it gets a copy, and the fixture in the source
        // tree stays unchanged for the next pass.
        fs::copy(kLegacyFixture, dir);
        auto lease = acquire_lease(dir, kFixtureId);
        ASSERT_TRUE(lease);
        if (with_history) {
            std::vector<std::string> warnings;
            auto opened = open_under_lease_with_history(dir, **lease, warnings);
            ASSERT_TRUE(opened) << opened.error().to_string();
            EXPECT_TRUE(warnings.empty());
            EXPECT_FALSE(opened->pending_prompt);
        } else {
            auto converted = open_under_lease(dir, **lease);
            ASSERT_TRUE(converted) << converted.error().to_string();
            EXPECT_TRUE(*converted);
        }

        const std::set<std::string> expected = {
            "legacy-fixture.events",           "legacy-fixture.index",         "legacy-fixture.ui",
            "legacy-fixture.todos",            "legacy-fixture.lease",         "legacy-fixture.meta.lock",
            "legacy-fixture.meta.migrated",    "legacy-fixture.snapshot.migrated", "legacy-fixture.jsonl.migrated",
            "legacy-fixture.ui.json.migrated", "legacy-fixture.todos.json.migrated"};
        EXPECT_EQ(names_in(dir), expected);
        EXPECT_EQ(read_file(dir / "legacy-fixture.todos"), read_file(kLegacyFixture / "legacy-fixture.todos.json"));

        auto loaded = open_session(dir, kFixtureId);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        // The system prompt moves into the header; every other message is as it was, metadata included.
        std::vector<Message> without_prompt(legacy.messages.begin() + 1, legacy.messages.end());
        EXPECT_EQ(loaded->snapshot.messages, without_prompt);
        EXPECT_TRUE(messages_equivalent(loaded->snapshot.messages, legacy.messages));
        EXPECT_EQ(loaded->presentation.entries.at(0).text, "Resumed from an earlier version.");
        EXPECT_EQ(loaded->meta.format_version, kNativeFormatVersion);
        EXPECT_EQ(loaded->meta.owner, StorageOwner::Native);

        auto header = read_event_header(dir, kFixtureId);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->context, "You are Quorvel, working in /work/project.");
        EXPECT_EQ(header->cwd, "/work/project");
        EXPECT_EQ(header->created_at, 1700000000000u);

        // Opening again changes nothing: the title event the cut-over wrote already agrees.
        const std::size_t events = records_of(dir, kFixtureId).size();
        // The lease from the first opening is still held and serves again. A result of false means
        // that nothing was converted.
        auto again = open_under_lease(dir, **lease);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        EXPECT_EQ(records_of(dir, kFixtureId).size(), events);
    }
}

TEST(OpenSession, CutOverEventsCarryTheLegacyTurnTimesAndTheTitle) {
    TempDir root;
    const fs::path dir = root / "project";
    fs::copy(kLegacyFixture, dir);
    auto lease = acquire_lease(dir, kFixtureId);
    ASSERT_TRUE(open_under_lease(dir, **lease));
    const auto records = records_of(dir, kFixtureId);
    std::vector<std::string> got;
    // Flattens an event into one line with its number, kind, turn and time, so that a mismatch is
    // readable in the failure output.
    for (const auto& r : records)
        got.push_back(std::to_string(r.seq) + " " + std::string(ks::event_kind_tag(r.event)) + " turn " +
                      std::to_string(ks::event_turn(r.event)) + " at " + std::to_string(r.at));
    // Within a turn the start and the prompt carry one time, and the answers and tool results
    // another: in turn 1 these are 1700000001000 and 1700000004000. The title is filed under the
    // last turn, 2, with that turn's later time.
    const std::vector<std::string> expected = {
        "1 turn_start turn 1 at 1700000001000",        "2 user_message turn 1 at 1700000001000",
        "3 assistant_message turn 1 at 1700000004000", "4 tool_result_logged turn 1 at 1700000004000",
        "5 assistant_message turn 1 at 1700000004000", "6 turn_start turn 2 at 1700000006000",
        "7 user_message turn 2 at 1700000006000",      "8 assistant_message turn 2 at 1700000008000",
        "9 titled turn 2 at 1700000008000"};
    EXPECT_EQ(got, expected);
    // std::get throws when the last event is not a title, which fails the test as well.
    const auto& titled = std::get<ks::ev::Titled>(records.back().event);
    EXPECT_EQ(titled.title, "Files in the project");
    EXPECT_TRUE(titled.user_set);
}

// Sessions opening refuses leave every file as it was.
TEST(OpenSession, RefusalsComeBeforeAnyWrite) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&, const SessionLease&)> seed;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"delegated session",
         [](auto& dir, auto& lease) {
             SessionMeta m = native_meta("s1");
             m.parent = "p1";
             make_native(dir, lease, m, {});
         },
         "invalid session id \"s1\": is kept under the session it was delegated from; open that one"},
        {"newer format",
         [](auto& dir, auto& lease) {
             // The session is first created in the usual way. Then its index alone is rewritten to
             // claim version 16, one above the supported 15, while the event log stays as it was.
             make_native(dir, lease, native_meta("s1"), {});
             SessionMeta m = native_meta("s1");
             m.format_version = 16;
             ASSERT_TRUE(atomic_write(dir / "s1.index", *encode_meta(m, "session meta")));
         },
         "session events schema v16 > supported v15"},
        {"legacy layout owned by the legacy files",
         [](auto& dir, auto&) {
             // seed_legacy gives the same layout to sessions that convert without trouble further
             // down. Here it is the owner Legacy that makes opening refuse.
             const SessionMeta m = owned_meta("s1", StorageOwner::Legacy);
             const SessionSnapshot s = qa_turns(1);
             seed_legacy(dir, "s1", &m, &s, nullptr);
         },
         "session \"s1\" is owned by Legacy; load native session is not allowed"},
    };
    for (const Case& c : cases) {
        // Both entry points have to refuse. Each pass seeds a new folder, so neither sees what the
        // other left behind.
        for (int entry = 0; entry < 2; ++entry) {
            TempDir root;
            const fs::path dir = root / "project";
            auto lease = acquire_lease(dir, "s1");
            ASSERT_TRUE(lease);
            c.seed(dir, **lease);
            { auto warm = lock_session_meta(dir, "s1"); }
            // Taking and releasing the metadata lock beforehand puts its lock file into this
            // picture. Otherwise a lock file made by the opening itself would look like a write to
            // the session.
            const FolderPicture before = picture_of(dir);
            std::vector<std::string> warnings;
            const Error error = entry == 0 ? open_under_lease(dir, **lease).error()
                                           : open_under_lease_with_history(dir, **lease, warnings).error();
            EXPECT_EQ(store_error(error)->display(), c.text) << c.name;
            EXPECT_EQ(picture_of(dir), before) << c.name;
        }
    }
}

TEST(OpenSession, LeaseOfAnotherFolderIsRefused) {
    TempDir root;
    // The session id is the right one and only the folder differs, so this shows that a matching
    // id is not enough.
    auto lease = acquire_lease(root / "other", "s1");
    std::vector<std::string> warnings;
    for (const Error& e : {open_under_lease(root / "project", **lease).error(),
                           open_under_lease_with_history(root / "project", **lease, warnings).error(),
                           open_for_runtime(root / "project", **lease, warnings).error()})
        EXPECT_TRUE(store_error_as<store_err::LeaseMismatch>(e)) << e.to_string();
    // The project folder was not created by the test, so a refusal that came after creating it
    // would show up here.
    EXPECT_FALSE(fs::exists(root / "project"));
}

TEST(OpenSession, NativeSessionsMoveLegacyLeftoversAside) {
    TempDir dir;
    auto lease = acquire_lease(dir.path(), "s1");
    make_native(dir.path(), **lease, native_meta("s1"), one_turn("hi", "hello"));
    write_plain(dir / "s1.meta", "{}");
    write_plain(dir / "s1.snapshot.inflight", "{}");
    // The session is native already, so the result is false although two files get renamed: it
    // reports a conversion, not that something changed in the folder. A leftover s1.meta holding
    // just {} does not stop the opening.
    auto converted = open_under_lease(dir.path(), **lease);
    ASSERT_TRUE(converted) << converted.error().to_string();
    EXPECT_FALSE(*converted);
    EXPECT_FALSE(fs::exists(dir / "s1.meta"));
    EXPECT_EQ(read_file(dir / "s1.meta.migrated"), "{}");
    EXPECT_TRUE(fs::exists(dir / "s1.snapshot.inflight.migrated"));
}

TEST(OpenSession, UserSetTitleIsBroughtIntoTheLogOnce) {
    struct Case {
        std::string name;
        bool user_renamed;
        std::string meta_name;
        std::vector<ks::ev::Titled> titles;  // appended after one turn, in order
        std::uint64_t inherited;
        bool appends;
    };
    auto title = [](std::string text, bool user_set) { return ks::ev::Titled{1, std::move(text), user_set}; };
    // A title is appended when the user set the name, it is not blank, and the latest title in the
    // session's own part of the log does not agree with it. In the inherited case the turn fills
    // numbers 1 to 3 and the title is number 4; with inherited at 4 that title belongs to the
    // parent and does not count.
    const Case cases[] = {
        {"latest title made by the model", true, "Mine", {title("Mine", true), title("auto", false)}, 0, true},
        {"no title yet", true, "Mine", {}, 0, true},
        {"latest user title agrees once trimmed", true, " Mine ", {title("auto", false), title("Mine  ", true)}, 0,
         false},
        {"agreeing title inherited from the parent only", true, "Mine", {title("Mine", true)}, 4, true},
        {"name not set by the user", false, "Mine", {}, 0, false},
        {"blank name", true, "   ", {}, 0, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto lease = acquire_lease(dir.path(), "s1");
        SessionMeta meta = native_meta("s1");
        meta.user_renamed = c.user_renamed;
        meta.name = c.meta_name;
        std::vector<ks::EventRecord> records = one_turn("hi", "hello");
        // The size is read before the push, so the first title gets number 4 and a second one 5.
        for (const auto& t : c.titles) records.push_back(at_seq(t, records.size() + 1));
        make_native(dir.path(), **lease, meta, records, c.inherited);
        // The titles appended above copied themselves into the metadata; put the case's back.
        ASSERT_TRUE(write_index(dir.path(), meta));

        // A fixed clock makes the time of the appended event known in advance, so the whole record
        // can be compared below.
        ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1750000000123)));
        reconcile_user_title(dir.path(), **lease, clock);
        const auto after = records_of(dir.path(), "s1");
        ASSERT_EQ(after.size(), records.size() + (c.appends ? 1 : 0)) << c.name;
        if (!c.appends) continue;
        // In the first case three turn events and two titles make five records, so the new title
        // gets number 6. It is filed under turn 1, the last turn in the log.
        EXPECT_EQ(after.back(), (ks::EventRecord{ks::ev::Titled{1, "Mine", true}, records.size() + 1, 1750000000123}))
            << c.name;
    }
}

// A legacy session whose process stopped mid-turn, with the in-flight snapshot it left.
class PendingPrompt : public ::testing::Test {
protected:
    // The files have the legacy layout but the metadata names Native as owner; with Legacy the
    // opening would be refused. base_ is already filled here, because member initialisers run
    // before SetUp.
    void SetUp() override {
        lease_ = *acquire_lease(dir_.path(), "s1");
        const SessionMeta meta = native_meta("s1");
        seed_legacy(dir_.path(), "s1", &meta, &base_, nullptr);
        ASSERT_TRUE(write_presentation(dir_.path(), "s1", PresentationFile{}));
    }
    // Replaces the snapshot an earlier case may have left, which lets the cases share one folder.
    void write_inflight(const SessionSnapshot& snapshot, bool replay_safe) {
        ASSERT_TRUE(atomic_write(dir_ / "s1.snapshot.inflight",
                                 *encode_inflight_snapshot(InflightSnapshot{1, replay_safe, snapshot})));
    }
    // Appends to a copy, so base_ stays the conversation that opened sessions are compared with.
    SessionSnapshot base_plus(Message m) const {
        SessionSnapshot s = base_;
        s.messages.push_back(std::move(m));
        return s;
    }

    // Members are destroyed in reverse order, so the fixture lets go of lease_ before dir_ is
    // destroyed. Keep dir_ first.
    TempDir dir_;
    std::shared_ptr<SessionLease> lease_;
    SessionSnapshot base_ = qa_turns(1);
};

TEST_F(PendingPrompt, OfferedOnlyForOnePlainUserMessageThatIsSafeToReplay) {
    Message prompt = text_message(Role::User, "run the tests");
    Message synthetic = prompt;
    synthetic.synthetic = true;
    Message injected = prompt;
    injected.internal_origin = "verify_cadence";
    Message with_call = prompt;
    with_call.tool_calls.push_back(kernel::ToolCall{"c1", "bash", "{}"});
    // Ends with the very same prompt, but the messages before it differ from base_. Matching the
    // last message alone would wrongly accept it.
    SessionSnapshot other_history = qa_turns(1, "other");
    other_history.messages.push_back(prompt);
    struct Case {
        std::string name;
        SessionSnapshot inflight;
        bool replay_safe;
        bool offered;
        bool file_kept;
    };
    // There are three outcomes. A plain prompt that is safe to replay is offered and its file
    // stays. The same prompt with replay_safe false is not offered, yet its file stays too. In the
    // remaining cases the snapshot holds no prompt that fits this session, and the file is
    // removed.
    const Case cases[] = {
        {"plain prompt, safe", base_plus(prompt), true, true, true},
        {"plain prompt, past its checkpoint", base_plus(prompt), false, false, true},
        {"synthetic message", base_plus(synthetic), true, false, false},
        {"injected message", base_plus(injected), true, false, false},
        {"message with a tool call", base_plus(with_call), true, false, false},
        {"assistant message", base_plus(text_message(Role::Assistant, "partial")), true, false, false},
        {"another conversation", other_history, true, false, false},
        {"nothing new", base_, true, false, false},
    };
    for (const Case& c : cases) {
        write_inflight(c.inflight, c.replay_safe);
        std::vector<std::string> warnings;
        auto opened = open_for_runtime(dir_.path(), *lease_, warnings);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().to_string();
        // The unfinished message must not slip into the conversation itself; it is handed over
        // separately in pending_prompt.
        EXPECT_EQ(opened->session.snapshot, base_) << c.name;
        EXPECT_EQ(opened->pending_prompt.has_value(), c.offered) << c.name;
        if (c.offered) {
            EXPECT_EQ(*opened->pending_prompt, prompt) << c.name;
        }
        EXPECT_EQ(fs::exists(dir_ / "s1.snapshot.inflight"), c.file_kept) << c.name;
        EXPECT_TRUE(warnings.empty()) << c.name;
    }
}

TEST_F(PendingPrompt, UnreadableSnapshotIsDroppedWithAWarning) {
    // This is well-formed JSON that lacks the snapshot itself, so the decoding step fails and not
    // the JSON syntax.
    write_plain(dir_ / "s1.snapshot.inflight", R"({"version":1,"replay_safe":true})");
    std::vector<std::string> warnings;
    auto opened = open_for_runtime(dir_.path(), *lease_, warnings);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_FALSE(opened->pending_prompt);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the beginning is compared, since what follows the last colon is the decoder's own
    // detail.
    EXPECT_TRUE(warnings[0].starts_with("the prompt session s1 was answering when it stopped could not be read and "
                                        "was dropped: corrupt inflight snapshot: "))
        << warnings[0];
    EXPECT_FALSE(fs::exists(dir_ / "s1.snapshot.inflight"));
}

TEST_F(PendingPrompt, WarningShowsNoControlCharactersOrWholeValuesOfTheFile) {
    // A role that would clear the screen and retitle the terminal, padded to half a megabyte.
    std::string bytes = *encode_inflight_snapshot(InflightSnapshot{1, true, base_});
    const std::string user = R"("role":"User")";
    // replace() throws when given npos as a position, so the test stops here if the encoder ever
    // spells the role differently.
    ASSERT_NE(bytes.find(user), std::string::npos);
    // In the file the escapes are plain text, a backslash followed by u and four digits. They
    // become real control characters once the JSON is decoded, and that decoded value is what the
    // warning must not repeat raw.
    bytes.replace(bytes.find(user), user.size(),
                  R"("role":"\u001b[2J\u001b]0;owned\u0007)" + std::string(500000, 'x') + "\"");
    write_plain(dir_ / "s1.snapshot.inflight", bytes);
    std::vector<std::string> warnings;
    auto opened = open_for_runtime(dir_.path(), *lease_, warnings);
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_LT(warnings[0].size(), 1000u);
    // unsigned char matters where plain char is signed: a byte above 0x7f would be negative there
    // and fail the comparison with 0x20.
    for (unsigned char c : warnings[0]) EXPECT_GE(c, 0x20) << warnings[0];
    EXPECT_NE(warnings[0].find("unknown variant"), std::string::npos) << warnings[0];
}

TEST_F(PendingPrompt, SurvivesTheCutOverAndIsNotOfferedForNativeSessions) {
    const Message prompt = text_message(Role::User, "run the tests");
    write_inflight(base_plus(prompt), true);
    std::vector<std::string> warnings;
    auto opened = open_under_lease_with_history(dir_.path(), *lease_, warnings);
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(opened->pending_prompt);
    EXPECT_EQ(*opened->pending_prompt, prompt);
    EXPECT_TRUE(has_index(dir_.path(), "s1"));
    // Compared with base_ and not with the prompt added: the cut-over logs the finished
    // conversation, and the prompt comes back beside it.
    EXPECT_TRUE(messages_equivalent(opened->session.snapshot.messages, base_.messages));
    EXPECT_TRUE(fs::exists(dir_ / "s1.snapshot.inflight.migrated"));

    // Once native, an in-flight snapshot is left to the checkpoints.
    write_inflight(base_plus(prompt), true);
    auto reopened = open_under_lease_with_history(dir_.path(), *lease_, warnings);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_FALSE(reopened->pending_prompt);
    EXPECT_TRUE(fs::exists(dir_ / "s1.snapshot.inflight.migrated"));
}

// A process killed at each step of the cut-over (as soon as the step's file appears) leaves a
// session that the next opening brings to the native layout with the same conversation.
TEST(OpenSession, CutOverKilledAtEachStepLeavesASessionThatOpens) {
    // Two hundred turns with 200 extra bytes in each message make the cut-over take longer, which
    // gives the polling parent a better chance to kill the child part way through.
    SessionSnapshot legacy = qa_turns(200);
    for (auto& m : legacy.messages) m.text += std::string(200, 'w');
    const SessionMeta meta = native_meta("s1");
    const PresentationFile notes = one_note("Resumed.");
    const std::string todos = R"({"items":["one"]})";
    // Matches by prefix because the entries that end in a dot are just the beginning of a file
    // name. The leading dot tells ".s1.events." apart from "s1.events", so each can be its own
    // step.
    auto appeared = [](const fs::path& dir, const std::string& prefix) {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with(prefix)) return true;
        return false;
    };
    // Kill as soon as an entry with this name prefix exists.
    const std::vector<std::string> steps = {"",         ".s1.events.", "s1.events", ".s1.ui.", "s1.ui",
                                            "s1.todos", ".s1.index.",  "s1.index",  "s1.snapshot.migrated",
                                            "s1.meta.migrated"};
    // For the empty step the polling loop is skipped and the child is killed straight after the
    // fork, however far it has come.
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        TempDir root;
        const fs::path dir = root.path();
        seed_legacy(dir, "s1", &meta, &legacy, &notes);
        write_plain(dir / "s1.todos.json", todos);
        const pid_t child = ::fork();
        if (child == 0) {
            // The child leaves through _exit, which runs no destructors and no exit handlers. It
            // therefore does not destroy its copy of the temporary folder object or go on to run
            // the rest of the tests.
            auto lease = acquire_lease(dir, "s1");
            ::_exit(lease && open_under_lease(dir, **lease) ? 0 : 1);
        }
        int status = 0;
        // Polls without sleeping, so that the kill follows the file's appearance closely. The loop
        // also ends when the child exits first, since waitpid then no longer returns 0; without
        // that check a missed step would spin forever.
        while (!step.empty() && !appeared(dir, step) && ::waitpid(child, &status, WNOHANG) == 0) {
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);

        // The child is gone by now, so this also checks that a lease held by a killed process does
        // not block the next opening.
        auto lease = acquire_lease(dir, "s1");
        ASSERT_TRUE(lease) << lease.error().to_string();
        std::vector<std::string> warnings;
        auto opened = open_under_lease_with_history(dir, **lease, warnings);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_TRUE(has_index(dir, "s1"));
        EXPECT_TRUE(messages_equivalent(opened->session.snapshot.messages, legacy.messages));
        EXPECT_EQ(opened->session.presentation, notes);
        EXPECT_EQ(read_file(dir / "s1.todos"), todos);
        EXPECT_FALSE(fs::exists(dir / "s1.snapshot"));
        EXPECT_FALSE(fs::exists(dir / "s1.meta"));
    }
}

// A writer killed in the middle of an append leaves half a line at the end of the log.
TEST(OpenSession, LogTornByAKilledWriterIsRepairedAndOpens) {
    TempDir dir;
    auto lease = acquire_lease(dir.path(), "s1");
    SessionMeta meta = native_meta("s1");
    // The log has no title event yet, so a name set by the user makes the opening append one, just
    // where the torn line lies.
    meta.name = "Named";
    meta.user_renamed = true;
    make_native(dir.path(), **lease, meta, one_turn("hi", "hello"));
    const fs::path log = dir / "s1.events";
    const std::string whole = read_file(log);

    // Number 4 is the next one after the three events of one_turn(), so this is the line a real
    // writer would have added.
    const std::string torn = *encode_event_line(at_seq(ks::ev::TurnStart{2}, 4));
    const pid_t writer = ::fork();
    if (writer == 0) {
        // The child appends the first half of the line and then kills itself, so no cleanup code
        // of its own runs. Exit code 1 stands for a failed open or write, which the WIFSIGNALED
        // check in the parent tells apart from the kill.
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::write(fd, torn.data(), torn.size() / 2) < 0) ::_exit(1);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Confirms that the log really ends in half a line; without this the test could pass on an
    // undamaged log.
    ASSERT_EQ(read_file(log).size(), whole.size() + torn.size() / 2);

    std::vector<std::string> warnings;
    auto opened = open_under_lease_with_history(dir.path(), **lease, warnings);
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_EQ(opened->session.snapshot.messages.size(), 2u);
    EXPECT_EQ(opened->session.snapshot.messages[1].text, "hello");
    // Bringing the title into the log appended after the last whole line.
    const std::string repaired = read_file(log);
    EXPECT_TRUE(repaired.starts_with(whole));
    // Searches only past the old content, where the torn half began. Had it been left in place,
    // the title event would have been joined to it on one line.
    EXPECT_EQ(repaired.find(torn.substr(0, torn.size() / 2), whole.size()), std::string::npos);
    const auto records = records_of(dir.path(), "s1");
    // Three events from the turn plus the title make four; the half-written turn start leaves no
    // record.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(std::get<ks::ev::Titled>(records.back().event).title, "Named");
}

}  // namespace
}  // namespace quorvel::capabilities::session
