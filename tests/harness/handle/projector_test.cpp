// The projector: committed session events, stream chunks and statuses turned into front-end events.
#include "harness/handle/projector.hpp"

#include <cstdio>
#include <stdexcept>

#include "../fixture.hpp"
#include "../scripted.hpp"
#include "base/clock.hpp"
#include "kernel/message_assembly.hpp"
#include "harness/toolbox.hpp"
#include "plexus/event.hpp"

namespace quorvel::harness::handle {
namespace {

using namespace testing;
using Msgs = std::vector<std::string>;
using kernel::StopReason;
using kernel::session::InjectionOrigin;
using kernel::session::NoticeKind;
namespace fe = frontend;

// Two fixed decimals keep float noise out of the comparisons: 400 of 1000 prints as 0.40, whatever
// the float's last digits. An overlong value is cut by snprintf, not written past the buffer.
std::string fixed(float value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    return buffer;
}

// The prefix tells which alternative the origin holds: a ratio gives "at 0.50", a text gives "text
// ..." and an absent text gives "text none". The projector's cases here expect only the ratio
// form.
std::string origin_text(const fe::CompactionOrigin& origin) {
    if (const float* at = std::get_if<float>(&origin)) return "at " + fixed(*at);
    const auto& text = std::get<std::optional<std::string>>(origin);
    return text ? "text " + *text : "text none";
}

// One short line per event, naming the fields the projector fills.
std::string describe(const fe::FrontEndEvent& event) {
    // The chain falls through to "other", so an event type without a branch still shows up as a
    // mismatch in the expected list instead of vanishing.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The branches must be `if constexpr`: each reads fields that the other event types
            // need not have, so a plain `if` would not compile for them.
            if constexpr (std::is_same_v<T, fe::TurnStarted>) return "TurnStarted " + std::to_string(v.turn);
            else if constexpr (std::is_same_v<T, fe::SteeringMessage>)
                return "Steering " + std::to_string(v.message_id) + " " + v.text + " images=" +
                       std::to_string(v.images.size());
            else if constexpr (std::is_same_v<T, fe::TextDelta>) return "Text " + v.text;
            else if constexpr (std::is_same_v<T, fe::ReasoningDelta>) return "Reasoning " + v.text;
            else if constexpr (std::is_same_v<T, fe::ReasoningDropped>) return "ReasoningDropped";
            else if constexpr (std::is_same_v<T, fe::Usage>)
                return "Usage " + std::to_string(v.turn_id) + "/" + std::to_string(v.round) + " p" +
                       std::to_string(v.prompt_tokens) + " c" + std::to_string(v.completion_tokens) + " k" +
                       std::to_string(v.cached_tokens) + " window " + std::to_string(v.context_window) + " used " +
                       std::to_string(v.used_tokens) + " at " + fixed(v.utilization);
            else if constexpr (std::is_same_v<T, fe::ToolCallsPlanned>) {
                // Calls keep the order of the reply and carry their arguments unparsed, so a batch
                // reads like "Planned batch-1-1 c1:read_file:{}:safe
                // c2:write_file:{"p":1}:serial".
                std::string out = "Planned " + v.batch_id;
                for (const fe::PlannedCall& c : v.calls)
                    out += " " + c.id + ":" + c.tool + ":" + c.arguments + (c.parallel_safe ? ":safe" : ":serial");
                return out;
            } else if constexpr (std::is_same_v<T, fe::StepFinished>)
                return "StepFinished " + v.batch_id + " " + std::to_string(v.calls) + "/" +
                       std::to_string(v.succeeded) + " " + std::to_string(v.elapsed_ms) + "ms";
            else if constexpr (std::is_same_v<T, fe::ToolStarted>)
                return "ToolStarted " + v.call_id + " " + v.tool + " " + v.arguments;
            else if constexpr (std::is_same_v<T, fe::ToolCallFinished>)
                return "ToolFinished " + v.call_id + " " + v.output + (v.is_error ? " error" : " ok") + " images=" +
                       std::to_string(v.images.size());
            else if constexpr (std::is_same_v<T, fe::InjectionShown>)
                return "Injection " + std::to_string(static_cast<int>(v.kind)) + " " + v.text +
                       (v.from ? " from " + *v.from : "");
            else if constexpr (std::is_same_v<T, fe::NoticeText>) return "Notice " + v.text;
            else if constexpr (std::is_same_v<T, fe::StreamResumeNotice>) return "StreamResumed";
            else if constexpr (std::is_same_v<T, fe::RetryNotice>)
                return "Retry " + std::to_string(v.attempt) + " " + std::to_string(v.delay_secs) + "s " + v.text;
            else if constexpr (std::is_same_v<T, fe::TruncationNotice>) return "Truncated";
            else if constexpr (std::is_same_v<T, fe::RateLimitNotice>)
                return "RateLimit " + (v.pause ? "pause " + v.pause->reset_label : "text " + v.text);
            else if constexpr (std::is_same_v<T, fe::CompactionStarted>)
                return "CompactionStarted " + origin_text(v.origin);
            else if constexpr (std::is_same_v<T, fe::CompactionFinished>)
                return std::string("CompactionFinished ") + (v.ok ? "ok " : "failed ") + origin_text(v.origin) +
                       " removed " + std::to_string(v.removed) + " tokens " + std::to_string(v.tokens_before) +
                       "->" + std::to_string(v.tokens_after) + (v.transcript ? " transcript" : "");
            else if constexpr (std::is_same_v<T, fe::CredentialBlocked>)
                return "CredentialBlocked " + std::to_string(v.intervention.id);
            else if constexpr (std::is_same_v<T, fe::Error>) return "Error " + v.message;
            else if constexpr (std::is_same_v<T, fe::TurnCancelled>) return "TurnCancelled";
            else if constexpr (std::is_same_v<T, fe::TurnFinished>)
                return "TurnFinished " + std::string(kernel::stop_reason_name(v.stop)) + " " +
                       std::to_string(v.turn_id) +
                       (v.status ? " status " + std::string(agent_status_name(v.status->status)) + "@" +
                                       std::to_string(v.status->turn)
                                 : "");
            else if constexpr (std::is_same_v<T, fe::StreamProgress>)
                return "Progress " + std::to_string(v.index) + " " + v.call_id.value_or("-") + " " +
                       v.tool.value_or("-") + " " + v.text;
            else return "other";
        },
        event);
}

// A test step: commit an event, raise the compaction-reporting flag, move the clock, set the status.
struct RaiseReporting {};
// Nothing else in these tests moves the clock, which makes elapsed times exact: one step of 1250
// ms between the reply and the end of its step must give "1250ms".
struct Advance {
    std::chrono::milliseconds by;
};
// Where this stands among the steps matters. Working set before TurnStart{2} is left out of turn
// 2's end, while Stopping set after it appears there as "status Stopping@2".
struct SetStatus {
    AgentStatus status;
};
using Step = std::variant<SessionEvent, RaiseReporting, Advance, SetStatus>;

// The token usage stays at its default, hence "p0 c0 k0" in the expectations. The text "answer" is
// never expected as a Text event, since shown text comes from the chunks; a reply yields a Usage
// for a new (turn, round) and, if it has calls, a Planned line.
ev::AssistantMessage reply(std::uint64_t turn, std::uint32_t round, std::vector<kernel::ToolCall> calls = {}) {
    ev::AssistantMessage m;
    m.turn = turn;
    m.round = round;
    m.text = "answer";
    m.tool_calls = std::move(calls);
    return m;
}
// The defaults appear as "c7 k3". Only the prompt counts towards the window: 400 prompt tokens
// give "used 400 at 0.40". A later reply that reports zeros leaves that figure at 400, and a reply
// for the same turn and round adds no second Usage.
ev::Usage usage(std::uint64_t turn, std::uint32_t round, std::uint32_t prompt, std::uint32_t completion = 7,
                std::uint32_t cached = 3) {
    return ev::Usage{turn, round, kernel::TokenUsage{prompt, completion, cached}};
}
// The expectations print the shown kind as its enum number. An internal nudge is shown with the
// same number as a continuation, 3, but also hides the chunks after it until the step ends.
ev::Injected injected(InjectionOrigin origin, std::string text = "note") {
    return ev::Injected{1, std::move(text), std::move(origin)};
}
// `retry` decides how a ProviderRetry is shown: RetryAttempt{2, 5, 8} becomes "Retry 2 8s", using
// the first and last number, while a missing one falls back to a plain notice with the detail as
// its text.
ev::Notice notice(NoticeKind kind, std::string detail = "detail",
                  std::optional<kernel::session::RetryAttempt> retry = std::nullopt) {
    return ev::Notice{1, kind, std::move(detail), retry};
}
// The numbers are fixed at 1, 1 even for a chunk committed in step 2. In the nudge case "b" is
// such a chunk, so its being shown depends on the StepEnd before it, not on the chunk's own round.
ev::AssistantChunk chunk(std::string text, bool reasoning = false) { return ev::AssistantChunk{1, 1, std::move(text), reasoning}; }
// The output is derived from the id, "out-c1" for "c1", so a result matched to the wrong call
// shows in the text. An error result is forwarded too but not counted as a success.
ev::ToolResultLogged result(std::string id, bool error) {
    return ev::ToolResultLogged{1, 1, id, "out-" + id, error, {}};
}
// Ends turn 1 only; tests that end another turn build the event themselves. An error text must
// come out as an Error before the TurnFinished, and a Cancelled stop as a TurnCancelled before it.
ev::TurnEnd turn_end(StopReason stop, std::optional<std::string> error = std::nullopt) {
    return ev::TurnEnd{1, stop, std::move(error)};
}

// All watched agents share one root, toolbox and clock, while each has its own queue, reporting
// flag and projector state. `tickets` is declared last and therefore destroyed first, before the
// toolbox and the clock.
class ProjectorTest : public HarnessFixture {
protected:
    // A round window keeps the ratios exact at two decimals: 250 used tokens are 0.25 and 500 are
    // 0.50.
    static constexpr std::uint64_t kWindow = 1000;
    ManualClock clock;
    std::shared_ptr<Toolbox> toolbox = std::make_shared<Toolbox>(Msgs{}, Msgs{}, nullptr, nullptr);
    // Holds the subscriptions of every `watch` in a test, so that they outlast the call and can be
    // withdrawn together.
    plexus::LedgerTickets tickets;

    // Both ends of the queue stay here: the projector writes through the sender and the test reads
    // the receiver. Keeping the sender also means that an empty read is not caused by a closed
    // queue.
    struct Watched {
        AgentRef agent;
        // Shared with the projector, so a test can raise it midway. Once it is up, a pending
        // compaction is neither finished nor failed here, not even by the StepStart that would
        // otherwise close it.
        std::shared_ptr<std::atomic<bool>> reporting = std::make_shared<std::atomic<bool>>(false);
        // Unbounded because the tests read only after a run of steps; with a limit, a long case
        // could fill the queue before anything drains it.
        std::pair<EventSender, EventReceiver> channel = async::make_unbounded_channel<fe::FrontEndEvent>();
        std::shared_ptr<ProjectorState> state;
    };

    void SetUp() override {
        HarnessFixture::SetUp();
        // `projector::create` is given the root but no toolbox, so the test's tools must be
        // mounted here for the planned calls to be found.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "t", echo_tool("read_file", /*parallel_safe=*/true)));
        ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "t", echo_tool("write_file")));
        ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "t", echo_tool("grep", /*parallel_safe=*/true)));
        // grep declares itself parallel-safe but is switched off, so it must be planned as serial,
        // just like a tool the toolbox does not know.
        harness::seams::switch_tools_off(*toolbox, "grep");
    }

    // The agent and the projector must get the same name, as a projector passes on only the events
    // of its own session. The agent is made first and the subscription comes last, so projecting
    // begins with the first step a test applies.
    Watched watch(std::string name) {
        Watched w;
        w.agent = make(name);
        w.state = projector::create(name, w.channel.first, w.reporting, kWindow, root, clock);
        // The subscriptions are made at the root, where the events of other agents arrive too; the
        // projector has to sort them out by name.
        for (auto& t : projector::subscribe(root, w.state)) tickets.push(std::move(t));
        return w;
    }
    // Each step must have taken full effect when this returns, including any event it puts in the
    // queue, because `drain` does not wait for late ones.
    void apply(Watched& w, const Step& step) {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                // The last branch takes whatever is not named above it, today only SetStatus. A
                // new step kind needs its own branch, or it is read as a status.
                if constexpr (std::is_same_v<T, SessionEvent>) commit(w.agent, s);
                else if constexpr (std::is_same_v<T, RaiseReporting>) w.reporting->store(true);
                else if constexpr (std::is_same_v<T, Advance>) clock.advance(s.by);
                else agent::set_status(*w.agent, s.status);
            },
            step);
    }
    // Takes what is queued now and returns at once when nothing is left. Reading also consumes, so
    // tests call it to discard the events of their preparation and then compare only what follows.
    static Msgs drain(Watched& w) {
        Msgs out;
        while (auto m = w.channel.second.try_recv()) out.push_back(describe(*m));
        return out;
    }
};

// Steering ids are the log's sequence numbers: TurnStart is 1, "first" is 2, StepStart is 3, so
// "steer" has id 4, and "between steps" after the StepEnd has 6. "first" comes before a step has
// opened and "next turn" after a new TurnStart, so neither is shown.
TEST_F(ProjectorTest, CommittedSequencesBecomeFrontEndEvents) {
    using kernel::session::RetryAttempt;
    // `expected` is the complete output in order, so a surplus event fails a case just as a
    // missing one does.
    struct Case {
        std::string name;
        std::vector<Step> steps;
        Msgs expected;
    };
    // In the batch case StepFinished reads "4/2": four calls planned, and only c1 and c3
    // succeeded, as c2 failed and c4 has no result. The second step has no batch and therefore no
    // StepFinished. A compacting notice stays pending until the next event; unless that one
    // completes it, it is closed as failed with zero counts before the event itself is handled.
    const std::vector<Case> cases = {
        {"turn start and person's messages: steering once a step has opened, until the next turn",
         {ev::TurnStart{1}, ev::UserMessage{1, "first", {}}, ev::StepStart{1, 1},
          ev::UserMessage{1, "steer", {kernel::ImageContent{"image/png", "AA=="}}}, ev::StepEnd{1, 1, 0},
          ev::UserMessage{1, "between steps", {}}, ev::StepStart{1, 2}, ev::StepEnd{1, 2, 0}, ev::TurnStart{2},
          ev::UserMessage{2, "next turn", {}}},
         {"TurnStarted 1", "Steering 4 steer images=1", "Steering 6 between steps images=0", "TurnStarted 2"}},
        {"text, reasoning and dropped reasoning",
         {ev::TurnStart{1}, ev::StepStart{1, 1}, chunk("hel"), chunk("think", /*reasoning=*/true), chunk("lo"),
          ev::ReasoningDiscarded{1, 1}},
         {"TurnStarted 1", "Text hel", "Reasoning think", "Text lo", "ReasoningDropped"}},
        {"skill injection is silent; the others are shown with their sender or member",
         {injected(InjectionOrigin::skill("lint")), injected(InjectionOrigin::peer("bob"), "hi"),
          injected(InjectionOrigin::simple(InjectionOrigin::Kind::Memory)),
          injected(InjectionOrigin::simple(InjectionOrigin::Kind::Reminder)),
          injected(InjectionOrigin::simple(InjectionOrigin::Kind::Continuation)),
          injected(InjectionOrigin::simple(InjectionOrigin::Kind::CompactionSummary)),
          injected(InjectionOrigin::person_to_member("ann")), injected(InjectionOrigin::team_note("joe"))},
         {"Injection 0 hi from bob", "Injection 1 note", "Injection 2 note", "Injection 3 note", "Injection 4 note",
          "Injection 5 note from ann", "Injection 6 note from joe"}},
        {"internal nudge hides the model's text until the step ends",
         {ev::StepStart{1, 1}, chunk("a"), injected(InjectionOrigin::simple(InjectionOrigin::Kind::InternalNudge)),
          chunk("hidden"), chunk("hidden too", /*reasoning=*/true), ev::StepEnd{1, 1, 0}, ev::StepStart{1, 2},
          chunk("b")},
         {"Text a", "Injection 3 note", "Text b"}},
        {"one Usage per (turn, round), also after a usage event",
         {ev::TurnStart{1}, reply(1, 1), reply(1, 1), usage(1, 2, 400), reply(1, 2), reply(1, 3), reply(2, 3)},
         {"TurnStarted 1", "Usage 1/1 p0 c0 k0 window 1000 used 0 at 0.00",
          "Usage 1/2 p400 c7 k3 window 1000 used 400 at 0.40", "Usage 1/3 p0 c0 k0 window 1000 used 400 at 0.40",
          "Usage 2/3 p0 c0 k0 window 1000 used 400 at 0.40"}},
        {"batch of three calls with two successes; tools found, unknown and switched off",
         {ev::StepStart{1, 1},
          reply(1, 1,
                {{"c1", "read_file", "{}"}, {"c2", "write_file", "{\"p\":1}"}, {"c3", "grep", "{}"},
                 {"c4", "nope", "{}"}}),
          Advance{std::chrono::milliseconds(1250)}, ev::ToolStarted{1, 1, {"c1", "read_file", "{}"}},
          result("c1", false), result("c2", true), result("c3", false), ev::StepEnd{1, 1, 4}, ev::StepStart{1, 2},
          ev::StepEnd{1, 2, 0}},
         {"Usage 1/1 p0 c0 k0 window 1000 used 0 at 0.00",
          "Planned batch-1-1 c1:read_file:{}:safe c2:write_file:{\"p\":1}:serial c3:grep:{}:serial c4:nope:{}:serial",
          "ToolStarted c1 read_file {}", "ToolFinished c1 out-c1 ok images=0", "ToolFinished c2 out-c2 error images=0",
          "ToolFinished c3 out-c3 ok images=0", "StepFinished batch-1-1 4/2 1250ms"}},
        {"results outside a batch are forwarded but counted nowhere",
         {result("x", false), ev::StepEnd{1, 1, 0}}, {"ToolFinished x out-x ok images=0"}},
        {"notices by kind",
         {notice(NoticeKind::RateLimited, "slow down"), notice(NoticeKind::StreamRecovered),
          notice(NoticeKind::ProviderRetry, "retrying", RetryAttempt{2, 5, 8}),
          notice(NoticeKind::ProviderRetry, "retry without details"), notice(NoticeKind::OutputTruncated),
          notice(NoticeKind::ConfigSkipped, "skipped a file"),
          ev::RateLimitPaused{1, kernel::session::RateLimitPause{"12:00", "resets", 60, std::nullopt}},
          ev::PolicyIntervention{1, kernel::session::Intervention{9, {}, {}}}},
         {"RateLimit text slow down", "StreamResumed", "Retry 2 8s retrying", "Notice retry without details",
          "Truncated", "Notice skipped a file", "RateLimit pause resets", "CredentialBlocked 9"}},
        {"compacting notice closed by another event: failed with zero counts",
         {usage(1, 1, 500), notice(NoticeKind::Compacting), ev::StepStart{1, 2}},
         {"Usage 1/1 p500 c7 k3 window 1000 used 500 at 0.50", "CompactionStarted at 0.50",
          "CompactionFinished failed at 0.50 removed 0 tokens 0->0"}},
        {"compacting notice closed by the next compacting notice",
         {notice(NoticeKind::Compacting), notice(NoticeKind::Compacting)},
         {"CompactionStarted at 0.00", "CompactionFinished failed at 0.00 removed 0 tokens 0->0",
          "CompactionStarted at 0.00"}},
        {"compaction reported by the runner's own task: nothing here",
         {notice(NoticeKind::Compacting), RaiseReporting{}, ev::Compacted{1, 0, "summary", 0},
          ev::MessagesRewritten{1, {}}, ev::StepStart{1, 1}},
         {"CompactionStarted at 0.00"}},
        {"cancelled turn: TurnCancelled then TurnFinished",
         {ev::TurnStart{1}, turn_end(StopReason::Cancelled)},
         {"TurnStarted 1", "TurnCancelled", "TurnFinished Cancelled 1"}},
        {"turn ending with an error: Error first",
         {ev::TurnStart{1}, turn_end(StopReason::ProviderError, "model unreachable")},
         {"TurnStarted 1", "Error model unreachable", "TurnFinished ProviderError 1"}},
        {"kinds without an event",
         {ev::RequestHeader{1, 1, "m", {}}, ev::ReplyCheckpoint{1, 1, "t", "", false}, ev::Titled{1, "t", false},
          ev::Asked{1, {}}, ev::Answered{1, "yes", "person"}, ev::ToolResultsStubbed{1, 3}, ev::Checkpointed{1, "c"},
          ev::Rewound{1, 1, {}}, ev::PartialReply{1, 1, "p", ""}},
         {}},
        {"status snapshot only when it belongs to the finished turn",
         {ev::TurnStart{1}, turn_end(StopReason::Stopped), SetStatus{AgentStatus::Working}, ev::TurnStart{2},
          SetStatus{AgentStatus::Stopping}, ev::TurnEnd{2, StopReason::Cancelled, std::nullopt},
          ev::TurnEnd{1, StopReason::Stopped, std::nullopt}},
         {"TurnStarted 1", "TurnFinished Stopped 1", "TurnStarted 2", "TurnCancelled",
          "TurnFinished Cancelled 2 status Stopping@2", "TurnFinished Stopped 1"}},
        {"a status taken before the turn began does not belong to it",
         {ev::TurnStart{1}, turn_end(StopReason::Stopped), SetStatus{AgentStatus::Working}, ev::TurnStart{2},
          ev::TurnEnd{2, StopReason::Stopped, std::nullopt}},
         {"TurnStarted 1", "TurnFinished Stopped 1", "TurnStarted 2", "TurnFinished Stopped 2"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A new agent per case makes its log start at sequence number 1 and its projector start
        // without an open turn, batch or compaction. The subscriptions of earlier cases are still
        // in `tickets`, hence the separate names.
        Watched w = watch("agent-" + std::to_string(i));
        for (const Step& step : c.steps) apply(w, step);
        EXPECT_EQ(drain(w), c.expected);
    }
}

// A tool whose predicate throws while a batch is planned is taken as not parallel-safe; the
// projector goes on with that record and every later one.
TEST_F(ProjectorTest, AToolPredicateThatThrowsIsTakenAsSerial) {
    // Takes part only through its predicate: the test commits records and runs no tool, so
    // `execute` just has to exist.
    class Fragile final : public kernel::AgentTool {
    public:
        std::string name() const override { return "fragile"; }
        std::string description() const override { return "fragile"; }
        nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
        // Throws whatever the arguments are, so the result does not depend on the broken "{" that
        // the test passes.
        bool is_parallel_safe(std::string_view) const override { throw std::runtime_error("bad arguments"); }
        std::string permission_key(std::string_view) const override { return "fragile"; }
        boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
            co_return kernel::ToolResult{};
        }
    };
    // Must be in the toolbox before the reply is committed; an unknown tool is planned as serial
    // as well, and the test would then pass without the predicate ever throwing.
    ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "t", std::make_shared<Fragile>()));
    Watched w = watch("a");
    apply(w, ev::StepStart{1, 1});
    // The fragile call comes first so that read_file shows the exception is confined to one call:
    // it must still be looked up and planned as safe.
    apply(w, reply(1, 1, {{"c1", "fragile", "{"}, {"c2", "read_file", "{}"}}));
    // No StepEnd comes before this, so the batch is still open and no StepFinished is expected;
    // the turn's end must get through all the same.
    apply(w, ev::TurnEnd{1, StopReason::Stopped, std::nullopt});
    EXPECT_EQ(drain(w), (Msgs{"Usage 1/1 p0 c0 k0 window 1000 used 0 at 0.00",
                              "Planned batch-1-1 c1:fragile:{:serial c2:read_file:{}:safe", "TurnFinished Stopped 1"}));
}

// The request failure a turn end records reaches the driver with the turn end's error as its text.
TEST_F(ProjectorTest, ATurnEndsRequestFailureReachesTheDriverWithItsMessage) {
    Watched w = watch("a");
    // The message is left unset, so that the text expected later can only come from the turn end's
    // error.
    kernel::provider::ProviderError failure;
    failure.http_status = 503;
    failure.code = "overloaded";
    failure.retry_after_ms = 2000;
    failure.retryable = true;
    apply(w, ev::TurnStart{1});
    apply(w, ev::TurnEnd{1, StopReason::ProviderError, std::string("upstream busy"), failure});
    // A turn that ends well after a failed one shows that the earlier failure is not carried over.
    apply(w, ev::TurnStart{2});
    apply(w, ev::TurnEnd{2, StopReason::Stopped, std::nullopt});
    // A rate-limited turn end has no error: the failure keeps its own text.
    kernel::provider::ProviderError limited;
    limited.http_status = 429;
    limited.message = "HTTP 429: insufficient balance";
    limited.retryable = true;
    apply(w, ev::TurnStart{3});
    apply(w, ev::TurnEnd{3, StopReason::RateLimited, std::nullopt, limited});
    std::vector<fe::TurnFinished> finished;
    // Reads the queue directly instead of through `drain`, because `describe` leaves the failure
    // out. The TurnStarted and Error events in between are skipped.
    while (auto m = w.channel.second.try_recv()) {
        if (auto* end = std::get_if<fe::TurnFinished>(&*m)) finished.push_back(*end);
    }
    // Has to stop the test on a mismatch, since the lines below index the three entries.
    ASSERT_EQ(finished.size(), 3u);
    // Only the message differs from what was committed; comparing whole values also checks that
    // the status, code, retry delay and retryable flag pass through unchanged.
    kernel::provider::ProviderError expected = failure;
    expected.message = "upstream busy";
    EXPECT_EQ(finished[0].failure, expected);
    EXPECT_EQ(finished[1].failure, std::nullopt);
    EXPECT_EQ(finished[2].failure, limited);
}

TEST_F(ProjectorTest, OtherSessionsAreIgnoredAndStreamChunksForwarded) {
    Watched mine = watch("mine");
    AgentRef other = make("other");
    commit(other, ev::TurnStart{5});
    // If this status leaked into the other projector, its TurnFinished would end in " status ...";
    // the expected line has no such suffix.
    agent::set_status(*other, AgentStatus::Working);
    plexus::event::emit(other->context(), ToolCallStreaming{"other", 0, "x", "read_file", "{"});
    plexus::event::emit(mine.agent->context(), ToolCallStreaming{"mine", 2, "c7", "write_file", "{\"pa"});
    // Later pieces of a call may lack the id and the tool. They are forwarded as they are, shown
    // as "- -", and only the index 2 ties them to the first piece.
    plexus::event::emit(mine.agent->context(), ToolCallStreaming{"mine", 2, std::nullopt, std::nullopt, "th\"}"});
    // Comes after the chunks on purpose: stream progress is forwarded even while no turn is open.
    commit(mine.agent, ev::TurnStart{1});
    commit(other, ev::TurnEnd{5, StopReason::Stopped, std::nullopt});
    commit(mine.agent, ev::TurnEnd{1, StopReason::Stopped, std::nullopt});
    EXPECT_EQ(drain(mine), (Msgs{"Progress 2 c7 write_file {\"pa", "Progress 2 - - th\"}", "TurnStarted 1",
                                 "TurnFinished Stopped 1"}));
}

TEST_F(ProjectorTest, CompactionCountsDisplayMessagesBeforeAndAfterTheRewrite) {
    Watched w = watch("a");
    // Long enough that folding it away clearly outweighs the summary that takes its place, so the
    // token counts before and after cannot be confused.
    const std::string big(4000, 'x');
    commit(w.agent, ev::TurnStart{1});
    commit(w.agent, ev::UserMessage{1, big, {}});
    // `commit` returns the record's sequence number. Compacting through the reply covers the long
    // message and the answer, while "short" comes later and stays.
    std::uint64_t through = commit(w.agent, reply(1, 1));
    commit(w.agent, ev::UserMessage{1, "short", {}});
    // Sets the utilization to 250 of 1000 before the notice, which is where the expected origin
    // "at 0.25" comes from.
    commit(w.agent, usage(1, 1, 250));
    commit(w.agent, notice(NoticeKind::Compacting));
    // Discards the events so far, CompactionStarted included; the projector still holds the
    // announcement as pending.
    drain(w);
    // Has to be read before the Compacted record is committed, as the state before the rewrite is
    // rebuilt from this list.
    const std::vector<LogRecord> before = session::log_events(*w.agent->session());
    std::uint64_t seq = commit(w.agent, ev::Compacted{1, through, "summary", 0});
    const std::vector<LogRecord> after = session::log_events(*w.agent->session());
    // The compaction must be the newest record, otherwise the "after" counts would include
    // something committed behind it.
    ASSERT_EQ(after.back().seq, seq);

    // The expected numbers are worked out from the log with the kernel's own functions, so the
    // test holds the projector to the same assembly and estimate without fixing exact token
    // counts.
    auto shown_before = kernel::message::assemble_for_display(before);
    auto shown_after = kernel::message::assemble_for_display(after);
    ASSERT_GT(shown_before.size(), shown_after.size());
    const std::uint64_t tokens_before = kernel::message::estimate_tokens(shown_before);
    const std::uint64_t tokens_after = kernel::message::estimate_tokens(shown_after);
    ASSERT_GT(tokens_before, tokens_after + 900);  // the long message was folded away
    EXPECT_EQ(drain(w), (Msgs{"CompactionFinished ok at 0.25 removed " +
                              std::to_string(shown_before.size() - shown_after.size()) + " tokens " +
                              std::to_string(tokens_before) + "->" + std::to_string(tokens_after)}));

    // Without a pending announcement the current utilization is the origin; a rewrite that adds
    // nothing removes nothing.
    commit(w.agent, usage(1, 2, 100));
    drain(w);
    // Counted before the rewrite. As the rewrite is empty, this one value is expected on both
    // sides of the arrow, with the ratio 0.10 from the 100 tokens just reported.
    const std::uint64_t tokens_now =
        kernel::message::estimate_tokens(kernel::message::assemble_for_display(session::log_events(*w.agent->session())));
    commit(w.agent, ev::MessagesRewritten{1, {}});
    EXPECT_EQ(drain(w), (Msgs{"CompactionFinished ok at 0.10 removed 0 tokens " + std::to_string(tokens_now) + "->" +
                              std::to_string(tokens_now)}));
}

TEST_F(ProjectorTest, ClosedQueueDropsEventsAndWithdrawnSubscriptionsStopProjecting) {
    Watched w = watch("a");
    {
        auto [sender, receiver] = async::make_unbounded_channel<fe::FrontEndEvent>();
        // This state is never subscribed and is driven by hand below, so it cannot affect `w`,
        // although both use the name "a". It also has no reporting flag and a window of 0.
        auto state = projector::create("a", sender, nullptr, 0, root, clock);
        // Closed before the event is projected, so the send inside has no receiver; the check is
        // that no exception comes out of `project`.
        receiver.close();
        projector::project(*state, EventCommitted{"a", ev::TurnStart{1}, 1, 0});  // nobody listens: no failure
    }
    // The agent, the state and the queue of `w` all stay alive, so the empty result below can only
    // mean that the commit no longer reaches the projector.
    tickets.withdraw_all();
    commit(w.agent, ev::TurnStart{1});
    EXPECT_EQ(drain(w), Msgs{});
}

}  // namespace
}  // namespace quorvel::harness::handle
