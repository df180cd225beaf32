// The session rows around the log: the built-in projection folds, the identity row's defaults and
// texts, and the helpers other rows call with committed events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/fixture.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/registries.hpp"
#include "harness/plugins/session_projection_row.hpp"
#include "harness/plugins/session_row.hpp"
#include "harness/plugins/stream_recovery_progress.hpp"
#include "harness/session_defaults.hpp"
#include "harness/spec_candidates.hpp"

namespace quorvel::harness {
namespace {

using ProjectionJson = nlohmann::ordered_json;
namespace sev = kernel::session::ev;
using quorvel::harness::testing::config_of;
using quorvel::harness::testing::run_async;

// Folds from a chosen start, so a test can hand a projector a state it would not have produced
// itself. The state is a copy that apply() changes in place. Records are numbered from 1 and all
// have time 0.
ProjectionJson fold(Projector& projector, ProjectionJson state, const std::vector<SessionEvent>& events) {
    std::uint64_t seq = 0;
    for (const SessionEvent& event : events) projector.apply(state, LogRecord{event, ++seq, 0});
    return state;
}

// The arguments follow the field order prompt, completion, cached. Swapping two of them would
// still compile.
sev::Usage usage_of(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached) {
    sev::Usage usage;
    usage.usage = kernel::TokenUsage{prompt, completion, cached};
    return usage;
}

sev::TurnEnd end_of(std::uint64_t turn, kernel::StopReason stop) { return sev::TurnEnd{turn, stop, std::nullopt}; }

// The state is repaired as it is folded: a start that is not an object becomes three zeros, and a
// field that is no valid count starts again from the event's number.
TEST(SessionProjectionFolds, TokenTotalsSumUsageAndResetANonObject) {
    auto totals = session_projection::token_totals();
    EXPECT_EQ(totals->name(), "tokenTotals");
    struct Case {
        std::string name;
        ProjectionJson start;
        std::vector<SessionEvent> events;
        std::string after;
    };
    // In the last case `"x"` gives way to 3 and 4 grows to 4 + 1 = 5. The cached -1 becomes 2, not
    // 1, so a negative number is dropped like a non-number. The case before it shows that an event
    // without usage is enough to reset a non-object.
    const std::vector<Case> cases = {
        {"null, then usage", nullptr, {usage_of(10, 2, 1)}, R"({"prompt":10,"completion":2,"cached":1})"},
        {"other kinds only", nullptr, {sev::TurnStart{1}}, R"({"prompt":0,"completion":0,"cached":0})"},
        {"sums", nullptr, {usage_of(10, 2, 1), sev::TurnStart{2}, usage_of(5, 5, 0)},
         R"({"prompt":15,"completion":7,"cached":1})"},
        {"overwritten with a non-object", ProjectionJson::array({1}), {sev::TurnStart{1}}, R"({"prompt":0,"completion":0,"cached":0})"},
        {"a non-number count restarts from the event", ProjectionJson{{"prompt", "x"}, {"completion", 4}, {"cached", -1}},
         {usage_of(3, 1, 2)}, R"({"prompt":3,"completion":5,"cached":2})"},
    };
    // The comparison is on dumped text, so the key order prompt, completion, cached is checked
    // along with the values.
    for (const Case& c : cases) EXPECT_EQ(fold(*totals, c.start, c.events).dump(), c.after) << c.name;
}

TEST(SessionProjectionFolds, TurnBoundaryKeepsOneRecordPerTurn) {
    auto turns = session_projection::turn_boundary();
    EXPECT_EQ(turns->name(), "turnBoundary");
    // A request header is what counts as one round of the turn that is last in the list.
    const sev::RequestHeader request{};
    struct Case {
        std::string name;
        ProjectionJson start;
        std::vector<SessionEvent> events;
        std::string after;
    };
    // A request or an end before the first start adds no record; it only creates the empty list.
    // Two requests in turn 1 give `rounds` 2, and turn 2 begins with 0 and a null stop. Unlike the
    // token totals, a `turns` value that is not a list is left as it is, here 5.
    const std::vector<Case> cases = {
        {"before any turn", nullptr, {request, end_of(1, kernel::StopReason::Stopped)}, R"({"turns":[]})"},
        {"rounds and stop", nullptr, {sev::TurnStart{1}, request, request, end_of(1, kernel::StopReason::Stopped), sev::TurnStart{2}},
         R"({"turns":[{"turn":1,"rounds":2,"stop":"Stopped"},{"turn":2,"rounds":0,"stop":null}]})"},
        {"a second end overwrites", nullptr,
         {sev::TurnStart{3}, end_of(3, kernel::StopReason::Stopped), end_of(3, kernel::StopReason::Cancelled)},
         R"({"turns":[{"turn":3,"rounds":0,"stop":"Cancelled"}]})"},
        {"turns not a list", ProjectionJson{{"turns", 5}}, {sev::TurnStart{1}}, R"({"turns":5})"},
        {"a non-object element is skipped until the next start", ProjectionJson{{"turns", ProjectionJson::array({7})}},
         {request, end_of(1, kernel::StopReason::Stopped), sev::TurnStart{2}, request},
         R"({"turns":[7,{"turn":2,"rounds":1,"stop":null}]})"},
        {"non-number rounds restart at one", ProjectionJson{{"turns", ProjectionJson::array({ProjectionJson{{"turn", 1}, {"rounds", "?"}}})}},
         {request}, R"({"turns":[{"turn":1,"rounds":1}]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(fold(*turns, c.start, c.events).dump(), c.after) << c.name;
}

class SessionRows : public testing::HarnessFixture {};

TEST_F(SessionRows, TheProjectionRowFoldsCommitsByName) {
    // The row is mounted before the agent exists, so both commits below pass through the
    // projections. They are then read back by session id and projection name.
    ASSERT_TRUE(run_async(session_projection::plugin()->mount(root, {})));
    AgentRef agent = make("p");
    commit(agent, sev::TurnStart{1});
    commit(agent, usage_of(7, 3, 0));
    auto projections = service::lookup_projections(core, root.realm());
    ASSERT_TRUE(projections);
    EXPECT_EQ(projections::state(*projections, "p", "tokenTotals")->dump(), R"({"prompt":7,"completion":3,"cached":0})");
    // `rounds` stays 0, because a usage event is not a request.
    EXPECT_EQ(projections::state(*projections, "p", "turnBoundary")->dump(),
              R"({"turns":[{"turn":1,"rounds":0,"stop":null}]})");
    // A second mount in the same realm must fail and not replace the first, since a replacement
    // would lose the state folded so far.
    auto again = run_async(session_projection::plugin()->mount(root, {}));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().to_string().find("service `session-projections` is already provided by"), std::string::npos)
        << again.error().to_string();
}

TEST_F(SessionRows, TheIdentityRowPublishesItsDefaultsAndExplainsThem) {
    // The operations registry has to be there first, as it is where the session row puts the text
    // that is collected below.
    ASSERT_TRUE(run_async(registries::operations_row()->mount(root, {})));
    ASSERT_TRUE(run_async(session_row::plugin()->mount(root, {})));
    auto defaults = service::lookup_session_defaults(core, root.realm());
    ASSERT_TRUE(defaults);
    // With no configuration there is no id, no resuming and no seed events. The id is absent
    // rather than an empty string.
    EXPECT_EQ(defaults->id, std::nullopt);
    EXPECT_FALSE(defaults->resume);
    EXPECT_TRUE(defaults->seeds.empty());
    // The search compares whole entries, so the text must match from its first to its last
    // character.
    const std::vector<std::string> texts = operations::collect(root, DescriptionKind::Knob);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "SESSION IDENTITY. The tree's own agent takes its session from the `session` row: `id` names it "
                        "(minted when absent), and `resume = true` continues that session by replaying the events "
                        "`session-persistence` stored for it before the first turn. There is no separate snapshot "
                        "format for this: the stored events are the snapshot."),
              texts.end());

    // The configuration is valid by itself; the failure comes from the seam already being filled
    // in this realm.
    auto second = run_async(session_row::plugin()->mount(root, config_of("id = \"x\"")));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("service `session-defaults` is already provided by"), std::string::npos)
        << second.error().to_string();
}

TEST_F(SessionRows, TheIdentityRowReadsItsConfiguration) {
    // The row fills its seam in the realm where it is mounted, so the defaults are looked up from
    // the child.
    plexus::Context child = plexus::realm::create_child(root);
    ASSERT_TRUE(run_async(session_row::plugin()->mount(child, config_of("id = \"s-1\"\nresume = true"))));
    auto defaults = service::lookup_session_defaults(core, child.realm());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->id, std::optional<std::string>("s-1"));
    EXPECT_TRUE(defaults->resume);

    // A fresh child is used because the first one already has its defaults. There the mount would
    // have a second reason to fail, and the text of the error could not show that the
    // configuration was rejected.
    auto wrong = run_async(session_row::plugin()->mount(plexus::realm::create_child(root), config_of("resume = \"yes\"")));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().to_string().starts_with("bad config: ")) << wrong.error().to_string();
}

TEST(SpecCandidates, VisibleUserMessagesBelowTheBoundWithPreviewsAndPins) {
    // 300 bytes in all, with the letter changing at 150. The expected preview of 180 is therefore
    // 150 `a` and 30 `e`.
    const std::string long_text = std::string(150, 'a') + std::string(150, 'e') ;
    // 200 characters of two bytes each make 400 bytes. The preview is cut by characters, so 180 of
    // them take 360 bytes; a cut at 180 bytes would leave 90.
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "é";
    const std::vector<LogRecord> events = {
        {sev::UserMessage{1, "first", {}}, 1, 100},
        {sev::TurnStart{1}, 2, 101},
        {sev::UserMessage{1, long_text, {}}, 3, 102},
        {sev::UserMessage{2, accented, {}}, 4, 103},
        {sev::UserMessage{2, "hidden", {}}, 5, 104},
        {sev::UserMessage{3, "late", {}}, 9, 105},
    };
    // Hides the record with sequence number 5, which would otherwise be a candidate.
    auto visible = [](const LogRecord& r) { return r.seq != 5; };
    std::vector<ProjectionJson> got;
    // The bound 9 is exclusive, so `late` is dropped. Number 2 is not a user message and 5 is
    // hidden, which leaves 1, 3 and 4. The set {1, 4} marks entries as pinned but does not select
    // them.
    spec::candidate_entries(events, visible, 9, {1, 4}, [&](ProjectionJson entry) {
        got.push_back(std::move(entry));
        return true;
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].dump(), R"({"seq":1,"turn":1,"at":100,"bytes":5,"preview":"first","pinned":true})");
    EXPECT_EQ(got[1]["bytes"], 300);
    EXPECT_EQ(got[1]["preview"], long_text.substr(0, 180));
    EXPECT_EQ(got[1]["pinned"], false);
    EXPECT_EQ(got[2]["bytes"], 400);
    EXPECT_EQ(got[2]["preview"].get<std::string>().size(), 360u);  // 180 two-byte characters
    EXPECT_EQ(got[2]["pinned"], true);

    std::size_t taken = 0;
    // Returning false stops the walk. The second call gives 2 < 2, which is false, so two of the
    // five user messages are taken.
    spec::candidate_entries(events, {}, std::nullopt, {}, [&](ProjectionJson) { return ++taken < 2; });
    EXPECT_EQ(taken, 2u);
}

TEST(StreamRecoveryProgressRecord, FollowsTurnsOfItsSession) {
    StreamRecoveryProgress store;
    const std::string id = "s";
    // The last two values are the same for all events, so only the session id, the kind of event
    // and its turn can make a difference.
    auto notify = [&](const SessionEvent& event) { stream_recovery::on_committed(store, EventCommitted{id, event, 1, 0}); };
    notify(sev::TurnStart{1});
    // The counts are set by hand, as a stream that broke and was taken up again would leave them.
    store.entries[id].recoveries = 2;
    store.entries[id].confirmed.resize(1);
    // Another message in the same turn clears the confirmed part but must keep the count;
    // otherwise a message in mid-turn would make earlier recoveries disappear.
    notify(sev::UserMessage{1, "again", {}});
    EXPECT_EQ(store.entries[id].recoveries, 2u);  // same turn: the count stays
    EXPECT_TRUE(store.entries[id].confirmed.empty());
    notify(sev::UserMessage{2, "next", {}});
    EXPECT_EQ(store.entries[id].recoveries, 0u);
    EXPECT_EQ(store.entries[id].turn, 2u);
    // A kind of event that the record does not follow leaves the entry in place. count() is used
    // because operator[] would create a missing entry and hide its loss.
    notify(usage_of(1, 1, 1));
    EXPECT_EQ(store.entries.count(id), 1u);
    // The end of the turn removes the entry, so the store does not grow with finished sessions.
    notify(end_of(2, kernel::StopReason::Stopped));
    EXPECT_EQ(store.entries.count(id), 0u);
}

}  // namespace
}  // namespace quorvel::harness
