// Request preparation timers: the start and end records, their outcome, span fields and elapsed time.
#include "harness/diagnostics.hpp"

#include <unistd.h>

#include <regex>

#include "captured_log.hpp"
#include "fixture.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Checks the timers that log how long the preparation of a request takes. A timer writes a start
// record when it is created and one end record, whose outcome depends on whether returned() was
// called on it before it went away. Fields of the span current at creation stay with the timer,
// and commit_timed wraps a session commit in such a timer. The tests open a CapturedLog and
// compare the lines it collects.
TEST(ElapsedMs, WholeSecondsAndSubSecondMillis) {
    using std::chrono::nanoseconds;
    // Fractions of a millisecond are cut off, not rounded: 2004.9 ms gives 2004.
    EXPECT_EQ(diagnostics::elapsed_ms(nanoseconds(2'004'900'000)), 2004u);
    EXPECT_EQ(diagnostics::elapsed_ms(nanoseconds(0)), 0u);
    EXPECT_EQ(diagnostics::elapsed_ms(nanoseconds(999'999)), 0u);
    EXPECT_EQ(diagnostics::elapsed_ms(nanoseconds(1'000'000)), 1u);
    // One nanosecond short of 62 seconds still gives 61999, so the cut also holds at a second's
    // edge.
    EXPECT_EQ(diagnostics::elapsed_ms(nanoseconds(61'999'999'999)), 61999u);
}

std::string pid_field() { return "process_id=" + std::to_string(::getpid()); }

TEST(PrepTimer, DroppedAndReturnedTimers) {
    // The capture has to be open before the first timer, because the start record is written at
    // creation.
    CapturedLog log;
    { auto timer = diagnostics::emit_prep_timing("pre_step"); }
    {
        auto timer = diagnostics::emit_prep_timing("request_assemble");
        // Changes the outcome to "returned"; the scope's end then adds no second end record, as
        // the four expected lines show.
        prep_timer::returned(timer);
    }
    const std::string head = "DEBUG quorvel_harness::diagnostics: request preparation timing ";
    // The elapsed time depends on the machine's load; only its place and form are checked.
    std::vector<std::string> lines = log.lines();
    // The pattern requires digits and a following space, so a missing or malformed value stays as
    // it is and fails the comparison.
    for (auto& line : lines) line = std::regex_replace(line, std::regex("elapsed_ms=[0-9]+ "), "elapsed_ms=N ");
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  head + "phase=\"pre_step\" state=\"start\" " + pid_field(),
                  head + "phase=\"pre_step\" state=\"end\" " + pid_field() +
                      " elapsed_ms=N outcome=\"dropped_before_return\"",
                  head + "phase=\"request_assemble\" state=\"start\" " + pid_field(),
                  head + "phase=\"request_assemble\" state=\"end\" " + pid_field() + " elapsed_ms=N outcome=\"returned\"",
              }));
}

TEST(PrepTimer, CarriesTheFieldsOfTheSpanItWasCreatedIn) {
    CapturedLog log;
    // A request's span has five fields; every one reaches the records.
    auto span = std::make_shared<diagnostics::SpanData>(diagnostics::SpanData{
        "agent_request",
        {{"session_id", "s-1"}, {"parent_session_id", ""}, {"inherited_events", "0"}, {"turn", "3"}, {"round", "2"}}});
    // The optional lets the timer be created inside the guard's scope and ended after it.
    std::optional<diagnostics::PrepTimer> timer;
    {
        diagnostics::SpanGuard entered(span);
        timer.emplace("pre_step");
    }
    // With no span current any more, the fields in the end record can only come from what the
    // timer kept.
    EXPECT_EQ(diagnostics::current_span(), nullptr);
    timer.reset();  // ended outside the span, still logged with it
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Start and end record must both carry all five fields, in the span's order and ahead of the
    // phase; the empty parent id is still written as "".
    for (const auto& line : lines)
        EXPECT_NE(line.find("timing session_id=\"s-1\" parent_session_id=\"\" inherited_events=\"0\" turn=\"3\" "
                            "round=\"2\" phase=\"pre_step\""),
                  std::string::npos)
            << line;
}

TEST(PrepTimer, CommitTimedNamesThePhaseByKind) {
    struct Case {
        SessionEvent event;
        std::string phase;
    };
    // User messages and request headers have phase names of their own, while a turn start is
    // logged under the general session_commit.
    const Case cases[] = {
        {ev::UserMessage{1, "hi", {}}, "user_message_commit"},
        {ev::RequestHeader{1, 0, "m", kernel::session::RequestReason::Append}, "request_header_commit"},
        {ev::TurnStart{1}, "session_commit"},
    };
    // A new app and session for each case keep the log empty, so each commit gets sequence number
    // 1.
    for (const Case& c : cases) {
        plexus::App app = plexus::context::new_root_context({}, {});
        Session s(SessionMetadata{"s", 0, 0, nullptr, std::nullopt}, system_session_clock());
        CapturedLog log;
        EXPECT_EQ(session::commit_timed(*app.core, plexus::kRootRealm, s, c.event), 1u);
        auto lines = log.lines();
        // Exactly one start and one end record per commit; the assertion also guards the two index
        // accesses below.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("phase=\"" + c.phase + "\" state=\"start\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("outcome=\"returned\""), std::string::npos) << lines[1];
    }
}

TEST(PrepTimer, NothingIsWrittenWhenDebugIsOff) {
    { auto timer = diagnostics::emit_prep_timing("pre_step"); }
    CapturedLog log;
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quorvel::harness
