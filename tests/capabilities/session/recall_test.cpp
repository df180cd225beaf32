// recall and list_sessions over real stores in a temporary folder: modes, filters, budgets and
// refusals, a session being appended to meanwhile; and the usage stream booking delegated tokens.
#include "capabilities/session/recall_tool.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/list_sessions_tool.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/store_fixture.hpp"
#include "capabilities/session/usage_provider.hpp"
#include "support/recording_clock.hpp"
#include "support/utc_zone.hpp"

namespace quorvel::capabilities::session {
namespace recall_tests {

using namespace testing;
namespace ev = kernel::session::ev;
namespace fs = std::filesystem;

// Runs the recall and session listing tools against real session stores, and the usage provider
// against a scripted stream. `Project` creates sessions under a lease and appends whole turns with
// chosen times, and the recall tests then compare the tool's text with what was stored. The
// listing test writes metadata directly, since it needs no turns. The usage tests drain a stream
// through `UsageProvider` and then read back the session's metadata, or the warning left when it
// could not be updated.
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kJan1 = 1704067200000;  // 2024-01-01T00:00:00Z

// A project folder of native sessions whose turns end at given times.
struct Project {
    TempDir dir;
    // Appending needs the session's lease, so each one is kept as long as the project.
    std::map<std::string, std::shared_ptr<SessionLease>> leases;
    // Last sequence number used per session. A new id starts at 0, so turn 1 takes numbers 1 to 4
    // and turn 2 goes on with 5 to 8.
    std::map<std::string, std::uint64_t> seqs;

    // Must come before `turn` for the same id: `turn` dereferences the lease stored here, and
    // looking up an unknown id in the map would only give a null pointer.
    void session(const std::string& id, std::optional<std::string> parent = std::nullopt) {
        leases[id] = acquire_lease(dir.path(), id).value();
        SessionHeader header;
        header.id = id;
        SessionMeta meta = native_meta(id);
        meta.parent = std::move(parent);
        ASSERT_TRUE(create_event_session(dir.path(), *leases[id], header, meta));
    }
    // Appends one complete turn, from start to end, in a single call. All four records carry the
    // same time, so `at` is also the time the turn ended.
    void turn(const std::string& id, std::uint64_t turn, std::int64_t at, std::string user, std::string answer) {
        std::uint64_t& seq = seqs[id];
        const auto t = static_cast<std::uint64_t>(at);
        // The elements of a braced list are evaluated from left to right, so the increments number
        // the records in the order they are written.
        std::vector<EventRecord> records = {
            EventRecord{ev::TurnStart{turn}, ++seq, t},
            EventRecord{ev::UserMessage{turn, std::move(user), {}}, ++seq, t},
            EventRecord{ev::AssistantMessage{turn, 0, std::move(answer), "", {}, {}, {}}, ++seq, t},
            EventRecord{ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt}, ++seq, t}};
        auto appended = append_events(dir.path(), *leases[id], records);
        ASSERT_TRUE(appended) << appended.error().to_string();
    }
    kernel::ToolResult recall(const std::string& arguments) const {
        // A new tool is made for each call, so no state of a tool object carries over from one
        // call to the next.
        return RecallTool(dir.path(), std::make_shared<search::KeywordTurnRanker>()).run(arguments);
    }
};

// Text without a newline comes back whole, because `npos` as a length means up to the end.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(RecallTool, ModesFiltersAndOrders) {
    // Bounds such as `2024-01-02` name no zone and the answers print local times, so the zone is
    // fixed for the expected text to hold on every machine.
    quorvel::testing::UtcZone utc;
    Project p;
    p.session("alpha");
    p.session("beta");
    p.session("child", "alpha");
    p.turn("alpha", 1, kJan1, "set up the database", "used postgres");
    p.turn("alpha", 2, kJan1 + kDay, "fix the login page", "done");
    p.turn("beta", 1, kJan1 + 2 * kDay, "database backups", "nightly");
    // This is the newest turn and it contains `database`, yet no case expects it: sessions with a
    // parent are left out.
    p.turn("child", 1, kJan1 + 3 * kDay, "database in the child", "hidden");

    struct Case {
        const char* name;
        std::string arguments;
        std::string first;               // the answer's first line
        std::vector<std::string> users;  // the users shown, in order
    };
    const std::string by_time = "Recalled {n} turn(s) by time, ";
    // The bounds meet the turn of alpha that lies exactly at the start of 2 January: `after` keeps
    // it along with the later one from beta, while `before` leaves only the turn of 1 January. In
    // the array form the fields go by position, and the fourth is the session, so only beta's
    // match is left. `的` counts as no keyword, which turns the search into a listing by time.
    const std::vector<Case> cases = {
        {"search", R"({"query":"database"})", "Recalled 2 matching turn(s) (project-local):",
         {"database backups", "set up the database"}},
        {"no keyword lists newest first", R"({"query":"的"})", "Recalled 3 turn(s) by time, newest first (no keywords given) (project-local):",
         {"database backups", "fix the login page", "set up the database"}},
        {"oldest in capitals", R"({"order":"  OLDEST "})", "Recalled 3 turn(s) by time, oldest first (no keywords given) (project-local):",
         {"set up the database", "fix the login page", "database backups"}},
        {"another word is newest", R"({"order":"latest","limit":1})", "Recalled 1 turn(s) by time, newest first (no keywords given) (project-local):",
         {"database backups"}},
        {"after is inclusive", R"({"after":"2024-01-02"})", "Recalled 2 turn(s) by time, newest first (no keywords given) (project-local):",
         {"database backups", "fix the login page"}},
        {"before is exclusive", R"({"before":"2024-01-02T00:00:00Z"})", "Recalled 1 turn(s) by time, newest first (no keywords given) (project-local):",
         {"set up the database"}},
        {"an unreadable bound is ignored", R"({"after":"yesterday"})", "Recalled 3 turn(s) by time, newest first (no keywords given) (project-local):",
         {"database backups", "fix the login page", "set up the database"}},
        {"blank session means none", R"({"session":"   ","limit":1})", "Recalled 1 turn(s) by time, newest first (no keywords given) (project-local):",
         {"database backups"}},
        {"session prefix", R"({"session":"al"})", "Recalled 2 turn(s) by time, newest first (no keywords given) (project-local):",
         {"fix the login page", "set up the database"}},
        {"no such session", R"({"session":"zz"})", "No turns found for session zz in this project's history.", {}},
        {"limit 0", R"({"limit":0})", "No matching turns found in this project's history.", {}},
        {"array form", R"(["database",null,null,"beta"])", "Recalled 1 matching turn(s) (project-local):", {"database backups"}},
    };
    for (const Case& c : cases) {
        const kernel::ToolResult result = p.recall(c.arguments);
        EXPECT_FALSE(result.is_error) << c.name << ": " << result.output;
        EXPECT_EQ(first_line(result.output), c.first) << c.name;
        std::vector<std::string> users;
        std::size_t at = 0;
        // Each turn's heading ends in `] ` followed by the user's text. The text up to the line
        // end is taken, and the search goes on from there, so the answers in between are skipped.
        while ((at = result.output.find("] ", at)) != std::string::npos) {
            const std::size_t end = result.output.find('\n', at);
            users.push_back(result.output.substr(at + 2, end - at - 2));
            at = end;
        }
        EXPECT_EQ(users, c.users) << c.name;
        // The note on where the raw logs are is expected in every case, including those that find
        // nothing.
        EXPECT_NE(result.output.find("\n(Raw session logs: " + p.dir.path().string() + " — one `<session_id>.events`"),
                  std::string::npos)
            << c.name;
    }
    // Shows the full form of one hit: session, time, the user's text, and the answer indented by
    // four spaces on the next line.
    EXPECT_NE(p.recall(R"({"query":"login"})").output.find("[session alpha · 2024-01-02 00:00] fix the login page\n    done\n"),
              std::string::npos);
}

TEST(RecallTool, Refusals) {
    Project p;
    p.session("alpha");
    p.turn("alpha", 1, kJan1, "q", "a");
    const kernel::ToolResult twice = p.recall(R"({"query":"a","query":"b"})");
    EXPECT_TRUE(twice.is_error);
    EXPECT_TRUE(twice.output.starts_with("invalid recall arguments: duplicate field `query`")) << twice.output;

    // The target is a good log, so it is the link that makes the call fail. One such entry fails
    // the whole call and not just its own session.
    fs::create_symlink(p.dir / "alpha.events", p.dir / "linked.events");
    const kernel::ToolResult linked = p.recall("{}");
    EXPECT_TRUE(linked.is_error);
    EXPECT_TRUE(linked.output.starts_with("failed to read session transcripts: ")) << linked.output;
    // Removed again, as the calls below would otherwise fail for this reason and not their own.
    fs::remove(p.dir / "linked.events");

    // A legacy transcript that is really an event log is not read as one; a damaged one fails.
    fs::copy_file(p.dir / "alpha.events", p.dir / "copy.jsonl");
    EXPECT_FALSE(p.recall("{}").is_error);
    write_plain(p.dir / "old.jsonl", "not json\n");
    EXPECT_TRUE(p.recall("{}").output.starts_with("failed to read session transcripts: corrupt transcript record: "))
        << p.recall("{}").output;

    // A folder that does not exist is read as an empty history and not as an error.
    const RecallTool missing(p.dir / "nothing-here", std::make_shared<search::KeywordTurnRanker>());
    const kernel::ToolResult empty = missing.run("{}");
    EXPECT_FALSE(empty.is_error);
    EXPECT_TRUE(empty.output.starts_with("No matching turns found in this project's history.\n(Raw session logs: "));
}

TEST(RecallTool, ASessionBeingAppendedToNeverFailsTheCall) {
    Project p;
    p.session("busy");
    p.turn("busy", 1, kJan1, "first", "answer");
    std::atomic<bool> done{false};
    // The writer alone touches the maps of `p` while it runs; `recall` uses only the folder path.
    // Calling `session` or `turn` from the main thread during this time would be a data race.
    std::thread writer([&] {
        for (std::uint64_t turn = 2; turn <= 400; ++turn)
            p.turn("busy", turn, kJan1 + static_cast<std::int64_t>(turn), "more " + std::string(4000, 'x'), "ok");
        done = true;
    });
    int calls = 0;
    // At least three calls are made even if the writer finishes first, so the loop cannot pass
    // without testing anything.
    while (!done.load() || calls < 3) {
        const kernel::ToolResult result = p.recall(R"({"query":"first"})");
        ASSERT_FALSE(result.is_error) << result.output;
        ++calls;
    }
    writer.join();
}

TEST(ListSessionsTool, OneLinePerTopLevelSessionMostRecentFirst) {
    quorvel::testing::UtcZone utc;
    TempDir dir;
    const std::vector<std::pair<std::string, std::int64_t>> sessions = {
        {"s1", kJan1}, {"s2", kJan1 + kDay}, {"s3", kJan1 + 2 * kDay}, {"s4", kJan1 + 3 * kDay}, {"s5", kJan1 + 4 * kDay}};
    // Each session is given the legacy metadata here, with three turns and its own time of last
    // update.
    for (const auto& [id, updated] : sessions) {
        SessionMeta meta = native_meta(id);
        meta.name = id == "s4" ? "Fix the api client" : "Session " + id;
        meta.updated_at = updated;
        meta.turn_count = 3;
        ASSERT_TRUE(write_meta(dir.path(), meta));
    }
    // A session with both metadata layouts is listed once.
    SessionMeta both = native_meta("s5");
    both.name = "Session s5";
    both.updated_at = kJan1 + 4 * kDay;
    ASSERT_TRUE(write_index(dir.path(), both));
    const ListSessionsTool tool(dir.path());
    EXPECT_EQ(tool.run(R"({"limit":2})").output,
              "2 session(s) in this project, most recent first:\n"
              "  • Session s5  ·  2024-01-05 00:00  ·  0 turns  ·  id s5\n"
              "  • Fix the api client  ·  2024-01-04 00:00  ·  3 turns  ·  id s4\n\n"
              "(To read one of these, call `recall` with `session` set to its id and no `query`; add `query` only to "
              "search within it.)");
    // The session is named `Fix the api client`, so the match ignores letter case.
    EXPECT_NE(tool.run(R"({"query":"API"})").output.find("id s4"), std::string::npos);
    // An empty query filters nothing out. The count is 5 and not 6, so s5 with its two layouts is
    // counted once.
    EXPECT_TRUE(tool.run(R"({"query":""})").output.starts_with("5 session(s)"));
    EXPECT_TRUE(tool.run(R"({"limit":0})").output.starts_with("No sessions found for this project."));
    EXPECT_TRUE(tool.run(R"({"limit":"x"})").is_error);
}

// A provider whose one request streams the given events.
class FixedStreamProvider final : public provider::Provider {
public:
    explicit FixedStreamProvider(std::vector<provider::StreamEvent> events) : events_(std::move(events)) {}
    std::string_view model() const override { return "inner-model"; }
    std::uint32_t context_window() const override { return 1000; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    // The arguments are ignored. Every call opens a stream with its own copy of the events, so a
    // second request would replay them from the start.
    async::Task<std::variant<provider::EventStreamPtr, provider::ProviderError>> request(
        const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&, const provider::RequestOptions&) override {
        class Stream final : public provider::EventStream {
        public:
            explicit Stream(std::vector<provider::StreamEvent> events) : events_(std::move(events)) {}
            async::Task<std::optional<provider::StreamEvent>> next() override {
                // An empty value marks the end of the stream, and asking again keeps giving it.
                if (at_ == events_.size()) co_return std::nullopt;
                co_return events_[at_++];
            }

        private:
            std::vector<provider::StreamEvent> events_;
            std::size_t at_ = 0;
        };
        co_return provider::EventStreamPtr(std::make_unique<Stream>(events_));
    }

private:
    std::vector<provider::StreamEvent> events_;
};

namespace pe = kernel::provider::event;

// `cached` is the part of `prompt` that came from the cache and not an amount on top of it, which
// is why the expected bookings subtract it.
provider::StreamEvent usage_event(std::uint32_t prompt, std::uint32_t output, std::uint32_t cached) {
    return pe::Usage{kernel::TokenUsage{prompt, output, cached}};
}

// Drains one request through a UsageProvider; the events it saw.
std::size_t drain(UsageProvider& provider, async::Runtime& rt) {
    // The provider is passed as a parameter and not captured. A coroutine lambda's captures live
    // in the lambda object and not in the coroutine's frame, while the provider itself outlives
    // `block_on`.
    return rt.block_on([](UsageProvider& p) -> async::Task<std::size_t> {
        // Named first: g++ 12 destroys aggregate temporaries inside a co_await expression twice.
        const std::vector<kernel::Message> messages;
        const std::vector<kernel::ToolDef> tools;
        const provider::RequestOptions options;
        auto opened = co_await p.request(messages, tools, options);
        // Throws if the request gave a `ProviderError`, so a failed opening cannot be mistaken for
        // an empty stream.
        auto& stream = std::get<provider::EventStreamPtr>(opened);
        std::size_t count = 0;
        while (co_await stream->next()) ++count;
        co_return count;
    }(provider));
}

TEST(UsageProvider, BooksRunningTotalsOncePerRequest) {
    struct Case {
        const char* name;
        std::vector<provider::StreamEvent> events;
        std::optional<TokenBreakdown> booked;
    };
    // Usage events carry totals so far, so the last one replaces the earlier ones. In the first
    // case that is 120 prompt tokens of which 40 were cached, booked as 80 fresh, 30 output and 40
    // cached. A cached count above the prompt is cut to it: 70 of 50 becomes 0 fresh and 50
    // cached.
    const std::vector<Case> cases = {
        {"running totals then done", {usage_event(100, 10, 40), usage_event(120, 30, 40), pe::Done{}}, TokenBreakdown{80, 30, 40}},
        {"cached above prompt", {usage_event(50, 5, 70), pe::Done{}}, TokenBreakdown{0, 5, 50}},
        {"no done event, booked at the end", {usage_event(10, 1, 0)}, TokenBreakdown{10, 1, 0}},
        {"done then more usage is not booked again", {usage_event(10, 1, 0), pe::Done{}, usage_event(99, 9, 0)}, TokenBreakdown{10, 1, 0}},
        {"no usage event", {pe::Text{"hi"}, pe::Done{}}, std::nullopt},
    };
    async::Runtime rt(async::RuntimeOptions{2});
    for (const Case& c : cases) {
        TempDir dir;
        // Bookings go into this session's metadata, which is read back below, so it is written
        // before the stream is drained.
        ASSERT_TRUE(write_meta(dir.path(), native_meta("s1")));
        UsageProvider provider(UsageBooking{"s1", "prov", "model-x", dir.path(), nullptr},
                               std::make_shared<FixedStreamProvider>(c.events));
        // The wrapper passes on each event, including usage that arrives after `Done` and is not
        // booked. Draining to the end matters too, since a stream without `Done` is booked only
        // when it ends.
        EXPECT_EQ(drain(provider, rt), c.events.size()) << c.name;
        const SessionMeta meta = read_meta(dir.path(), "s1").value();
        if (!c.booked) {
            EXPECT_TRUE(meta.detached_model_usage.empty()) << c.name;
            continue;
        }
        // A single entry, compared in full, shows that the request was neither booked twice nor
        // added up over its events.
        ASSERT_EQ(meta.detached_model_usage.size(), 1u) << c.name;
        EXPECT_EQ(meta.detached_model_usage[0], (ModelUsageStat{"prov", "model-x", *c.booked})) << c.name;
    }
}

TEST(UsageProvider, AHeldMetadataLockFillsTheWarningAndTheStreamStillEnds) {
    TempDir dir;
    ASSERT_TRUE(write_meta(dir.path(), native_meta("s1")));
    // Holds the session's metadata lock for the rest of the test, so the booking cannot get it.
    FlockPeer holder(dir / "s1.meta.lock");
    ASSERT_TRUE(holder.held());
    // The provider is given a pointer to this clock. Declared first, it is destroyed after the
    // provider.
    quorvel::testing::RecordingClock clock(/*sleeps_advance=*/true);
    auto warnings = std::make_shared<UsageWarningSlot>();
    UsageProvider provider(UsageBooking{"s1", "prov", "m", dir.path(), warnings, &clock},
                           std::make_shared<FixedStreamProvider>(std::vector<provider::StreamEvent>{usage_event(5, 5, 0), pe::Done{}}));
    async::Runtime rt(async::RuntimeOptions{2});
    // Both events still arrive: a failed booking is reported through the warning slot and not
    // through the stream.
    EXPECT_EQ(drain(provider, rt), 2u);
    // The slot is shared with the provider, so its text is read under its mutex.
    std::lock_guard lock(warnings->mutex);
    ASSERT_TRUE(warnings->text);
    EXPECT_TRUE(warnings->text->starts_with("model usage could not be persisted; /cost may be incomplete: ")) << *warnings->text;
}

}  // namespace recall_tests
}  // namespace quorvel::capabilities::session
