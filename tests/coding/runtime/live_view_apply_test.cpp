// Folding live events into a live view: resets, slots, rebuild order, the record bound and merged
// text fragments, and what a hand-over sees of it.
#include "coding/runtime/live_view_apply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "coding/runtime/runtime_channels.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;

// The turn counter is the only field set, so it works as a marker: a test passes a different
// number with each header and later reads it back to tell which snapshot the view holds.
std::shared_ptr<const kernel::SessionSnapshot> lv_snapshot(std::uint64_t turns) {
    kernel::SessionSnapshot snapshot;
    snapshot.turn_counter = turns;
    return std::make_shared<const kernel::SessionSnapshot>(snapshot);
}

// Mode 2 and the model "deepseek-chat" are the same in every header, which makes them the baseline
// the tests compare with after events that do or do not change the mode and the label.
BindingHeader lv_header(std::uint64_t turns) {
    BindingHeader header;
    header.snapshot = lv_snapshot(turns);
    header.mode = 2;
    header.provider = "deepseek";
    header.model = "deepseek-chat";
    return header;
}

// The defaults fit a view from lv_bound_view: generation 1 is the bound one, and no header means
// the event brings no snapshot. The sequence is always given by hand, so a test can leave gaps or
// let it fall.
LiveEnvelope lv_at(LiveEvent event, std::uint64_t sequence, std::uint64_t generation = 1,
                   std::optional<BindingHeader> header = std::nullopt) {
    return LiveEnvelope{std::move(header), std::move(event), generation, 0, sequence};
}

// The binding carries a generation of its own next to the envelope's. A test that binds to
// anything but 1 has to pass the number twice, once here and once to lv_at.
LiveEvent lv_switched_to(const char* session_id, std::uint64_t generation = 1) {
    return live::SessionSwitched{RuntimeBinding{"/work/repo", std::string(session_id), generation}};
}

// A view bound to session "s-1" at generation 1 with a snapshot, recording.
LiveView lv_bound_view() {
    // The binding event takes sequence 1, so tests number their own events from 2. Its header has
    // turn counter 0, the value that stays in the view until another snapshot is taken.
    LiveView view;
    live_view::apply_event(view, lv_at(lv_switched_to("s-1"), 1, 1, lv_header(0)));
    return view;
}

// The request number ends up as the text key in the view's items, so request 5 is found under "5".
// A second question with the same number therefore replaces the first.
LiveEvent lv_question(std::uint64_t request, bool goal_question) {
    nlohmann::ordered_json arguments = {{"question", "Which branch?"}};
    // This flag decides whether the request outlives the rebuild at a turn's end. The key is added
    // only when set, so an ordinary question has no such argument at all.
    if (goal_question) arguments["goal_question_pending"] = true;
    return live::UserInputRequest{"request_user_input", std::make_shared<const config::OrderedJsonValue>(arguments),
                                  request, nullptr};
}

// Both arguments change what the view does: a failure stops the recording even if a snapshot comes
// along, and code 10 lets a rebuild keep the policy intervention that code 0 drops.
LiveEvent lv_turn_ended(std::uint8_t code, std::optional<std::string> failure = std::nullopt) {
    live::TurnEnded ended;
    ended.failure = std::move(failure);
    ended.code = code;
    return ended;
}

// The stream text of a recorded transcript fragment.
std::string lv_fragment_of(const LiveItem& item) {
    // Null here means the record is no transcript event, such as a notice. The prefix added below
    // names the fragment kind, so text merged into a reasoning record would fail the comparison.
    const KernelEvent* event = transcript_kernel_event(item.event);
    if (!event) return "<not a transcript event>";
    if (const auto* text = std::get_if<fe::TextDelta>(event)) return "text:" + text->text;
    if (const auto* reasoning = std::get_if<fe::ReasoningDelta>(event)) return "reasoning:" + reasoning->text;
    return "<other engine event>";
}

// Comparing the whole list checks two things at once: which records are there and in what order
// they stand.
std::vector<std::uint64_t> lv_sequences_of(const std::vector<LiveItem>& records) {
    std::vector<std::uint64_t> out;
    for (const LiveItem& item : records) out.push_back(item.sequence);
    return out;
}

// The first binding is followed by a question, a turn start and a notice so that items, slot_c and
// recent hold something. Without them the empty checks after the second binding would pass on a
// view that resets nothing.
TEST(LiveViewApply, ABindingResetsTheViewAndTakesItsSnapshotRecord) {
    LiveView view = lv_bound_view();
    live_view::apply_event(view, lv_at(lv_question(5, false), 2));
    live_view::apply_event(view, lv_at(transcript_event(fe::TurnStarted{3}), 3));
    live_view::apply_event(view, lv_at(live::Notice{"hello"}, 4));
    ASSERT_FALSE(view.recent.empty());

    // A later generation binds another session: everything of the old one goes.
    live_view::apply_event(view, lv_at(lv_switched_to("s-2", 4), 9, 4, lv_header(7)));
    // The new values come from two places: generation, session and directory from the binding, and
    // mode, model label and snapshot from the header of the same envelope.
    EXPECT_EQ(view.generation, 4U);
    EXPECT_EQ(view.session_id, "s-2");
    EXPECT_EQ(view.working_dir, "/work/repo");
    EXPECT_EQ(view.model_label, "deepseek-chat");
    EXPECT_EQ(view.mode, 2);
    ASSERT_TRUE(view.snapshot);
    EXPECT_EQ(view.snapshot->turn_counter, 7U);
    EXPECT_TRUE(view.recent.empty());
    EXPECT_TRUE(view.items.empty());
    EXPECT_FALSE(view.slot_c);
    EXPECT_TRUE(view.recording);
    EXPECT_TRUE(view.state);
    // The view takes over the envelope's sequence and does not count events itself, so it goes
    // from 4 straight to 9.
    EXPECT_EQ(view.sequence, 9U);

    // Without a snapshot record the view is bound but does not record.
    live_view::apply_event(view, lv_at(live::SessionSwitched{RuntimeBinding{"/tmp", std::nullopt, 5}}, 10, 5));
    // A binding with no session id gives an empty string. The label of "s-2" is gone as well,
    // since a label comes with the header and this envelope has none.
    EXPECT_EQ(view.session_id, "");
    EXPECT_FALSE(view.model_label);
    EXPECT_FALSE(view.recording);
    live_view::apply_event(view, lv_at(live::Notice{"not recorded"}, 11, 5));
    EXPECT_TRUE(view.recent.empty());
}

TEST(LiveViewApply, AHandOverIsRefusedFromASnapshotlessBindingUntilTheFirstRebuild) {
    RuntimeChannels channels = new_runtime_channels();
    channels.runtime.status_word->publish(1, RuntimePhase::Idle);
    // The lock is held for one event and released when the lambda returns, so it is not held by
    // this thread when handover_snapshot is called between events.
    auto apply = [&](const LiveEnvelope& envelope) {
        auto view = channels.handle.live_view->lock();
        live_view::apply_event(*view, envelope);
    };
    // Bound without a header, the view has no snapshot to start from. A copy handed over now would
    // lack the notice that follows, which is why the hand-over answers with an error instead.
    apply(lv_at(lv_switched_to("s-1"), 1));
    apply(lv_at(live::Notice{"lost to the hand-over"}, 2));
    auto refused = channels.handle.handover_snapshot();
    ASSERT_TRUE(std::holds_alternative<RuntimeError>(refused));
    EXPECT_EQ(std::get<RuntimeError>(refused), RuntimeError::unavailable());

    // A turn's end without a snapshot does not restart it; one with a snapshot does.
    apply(lv_at(lv_turn_ended(0), 3));
    EXPECT_TRUE(std::holds_alternative<RuntimeError>(channels.handle.handover_snapshot()));
    // This end carries a snapshot with turn counter 1, and the view is rebuilt from it. Only from
    // here on are events recorded again.
    apply(lv_at(lv_turn_ended(0), 4, 1, lv_header(1)));
    apply(lv_at(live::Notice{"after the rebuild"}, 5));
    auto taken = channels.handle.handover_snapshot();
    ASSERT_TRUE(std::holds_alternative<LiveView>(taken));
    const LiveView& copy = std::get<LiveView>(taken);
    // Just the notice at sequence 5 is left: the one at 2 came while nothing was recorded, and the
    // turn end at 4 that caused the rebuild does not become a record itself.
    ASSERT_EQ(copy.recent.size(), 1U);
    EXPECT_EQ(copy.recent[0].sequence, 5U);
    ASSERT_TRUE(copy.snapshot);
    EXPECT_EQ(copy.snapshot->turn_counter, 1U);
}

TEST(LiveViewApply, RecordingStopsAtTheRecordAfterTheLimitUntilARebuild) {
    LiveView view = lv_bound_view();
    // The binding already used sequence 1, and the increment comes before the use, so the first
    // notice gets 2.
    std::uint64_t sequence = 1;
    for (std::size_t i = 0; i < live_view::kRecentLimit; ++i) {
        live_view::apply_event(view, lv_at(live::Notice{"n"}, ++sequence));
    }
    // The limit is written out as a number on purpose of the check: a changed kRecentLimit fails
    // here, while the loop above would simply follow it. A list filled exactly to the limit still
    // records.
    ASSERT_EQ(view.recent.size(), 16'383U);
    EXPECT_TRUE(view.recording);

    // Going one over the limit drops the whole list, not just the oldest record, and stops the
    // recording. The sequence still moves on, so the view knows how far it has read.
    live_view::apply_event(view, lv_at(live::Notice{"one too many"}, ++sequence));
    EXPECT_TRUE(view.recent.empty());
    EXPECT_FALSE(view.recording);
    EXPECT_EQ(view.sequence, sequence);
    live_view::apply_event(view, lv_at(live::Notice{"ignored"}, ++sequence));
    EXPECT_TRUE(view.recent.empty());

    // A turn end with a snapshot is the way back: the snapshot covers what was dropped, so
    // recording can start again with an empty list.
    live_view::apply_event(view, lv_at(lv_turn_ended(0), ++sequence, 1, lv_header(2)));
    EXPECT_TRUE(view.recording);
    live_view::apply_event(view, lv_at(live::Notice{"recorded again"}, ++sequence));
    // Only the last notice is listed. Neither the ignored one nor the turn end itself shows up.
    EXPECT_EQ(lv_sequences_of(view.recent), std::vector<std::uint64_t>{sequence});
}

TEST(LiveViewApply, ConsecutiveFragmentsOfOneKindMergeIntoOneRecord) {
    LiveView view = lv_bound_view();
    // The event is kept in a variable so that the text can be read again after the merge, to see
    // whether the shared event was written to.
    const LiveEvent first = transcript_event(fe::ReasoningDelta{"Let me "});
    live_view::apply_event(view, lv_at(first, 2));
    live_view::apply_event(view, lv_at(transcript_event(fe::ReasoningDelta{"think"}), 3));
    ASSERT_EQ(view.recent.size(), 1U);
    EXPECT_EQ(lv_fragment_of(view.recent[0]), "reasoning:Let me think");
    // A merged record takes the sequence of its last fragment: 2 and 3 become one record with 3,
    // the latest event whose text it contains.
    EXPECT_EQ(view.recent[0].sequence, 3U);
    // The event the runtime published is shared with other front ends: it is never changed.
    EXPECT_EQ(std::get<fe::ReasoningDelta>(*transcript_kernel_event(first)).text, "Let me ");

    // A hand-over copy taken between fragments keeps what it saw.
    const LiveView copy = view;
    // The copy and the view may share the fragment's event at this point. Appending must therefore
    // put a new event into the view's record; adding to the text in place would change the copy as
    // well.
    live_view::apply_event(view, lv_at(transcript_event(fe::ReasoningDelta{" harder"}), 4));
    EXPECT_EQ(lv_fragment_of(copy.recent[0]), "reasoning:Let me think");
    EXPECT_EQ(lv_fragment_of(view.recent[0]), "reasoning:Let me think harder");

    // Another kind of fragment, or anything in between, starts a new record.
    live_view::apply_event(view, lv_at(transcript_event(fe::TextDelta{"The answer"}), 5));
    live_view::apply_event(view, lv_at(transcript_event(fe::TextDelta{" is 42."}), 6));
    live_view::apply_event(view, lv_at(live::Notice{"between"}, 7));
    live_view::apply_event(view, lv_at(transcript_event(fe::TextDelta{"More."}), 8));
    // Seven fragments and a notice make four records: reasoning from 2, 3 and 4, text from 5 and
    // 6, the notice at 7, and the text at 8, which the notice keeps from joining the earlier text.
    ASSERT_EQ(view.recent.size(), 4U);
    EXPECT_EQ(lv_fragment_of(view.recent[1]), "text:The answer is 42.");
    EXPECT_EQ(lv_sequences_of(view.recent), (std::vector<std::uint64_t>{4, 6, 7, 8}));
    EXPECT_EQ(lv_fragment_of(view.recent[3]), "text:More.");
}

TEST(LiveViewApply, AnEventOfAnOlderGenerationOnlyStopsTheRecording) {
    LiveView view = lv_bound_view();
    live_view::apply_event(view, lv_at(lv_question(5, false), 2));
    live_view::apply_event(view, lv_at(live::Notice{"kept"}, 3));
    // The list is read from the view and not written out, because the test only claims that stale
    // events leave it as it was.
    const std::vector<std::uint64_t> recorded = lv_sequences_of(view.recent);

    // Each of these would change something checked below if it were applied: the mode, the open
    // request 5, the label, the record list, or the snapshot through a rebuild.
    const LiveEvent stale[] = {live::ModeChanged{7}, live::UserInputResolved{"request_user_input", 5},
                               live::ProviderChanged{"other", "other-model"}, live::Notice{"stale"}, lv_turn_ended(0)};
    std::uint64_t sequence = 3;
    for (const LiveEvent& event : stale) {
        SCOPED_TRACE(static_cast<int>(live_event_tag(event)));
        // Generation 0 is older than the bound 1. Each event also brings a header with turn
        // counter 9, so a stale turn end that was accepted would show up as 9 in the last check.
        live_view::apply_event(view, lv_at(event, ++sequence, 0, lv_header(9)));
        // One view goes through the whole loop, so the first stale event stops the recording and
        // the later ones must not start it again. The records made before stay in place.
        EXPECT_FALSE(view.recording);
        EXPECT_TRUE(view.state);
        EXPECT_EQ(view.sequence, sequence);
        EXPECT_EQ(view.mode, 2);
        EXPECT_EQ(view.model_label, "deepseek-chat");
        EXPECT_EQ(view.items.size(), 1U);
        EXPECT_EQ(lv_sequences_of(view.recent), recorded);
        EXPECT_EQ(view.snapshot->turn_counter, 0U);
    }
}

TEST(LiveViewApply, UpdatesKeepTheLatestRecordOfEachKind) {
    LiveView view = lv_bound_view();
    // A slot keeps the whole envelope, including its sequence, which a later rebuild needs to put
    // the slot's record in order.
    live_view::apply_event(view, lv_at(transcript_event(fe::TurnStarted{3}), 2));
    ASSERT_TRUE(view.slot_c);
    EXPECT_EQ(view.slot_c->sequence, 2U);
    // Two different events set and empty slot_b: a blocked credential fills it and the cleared
    // intervention takes it away.
    live_view::apply_event(view, lv_at(transcript_event(fe::CredentialBlocked{}), 3));
    ASSERT_TRUE(view.slot_b);
    live_view::apply_event(view, lv_at(live::PolicyInterventionCleared{1}, 4));
    EXPECT_FALSE(view.slot_b);
    // Here one event kind does both: with a turn record it fills slot_d, with none it empties it.
    live_view::apply_event(view, lv_at(live::TurnInfo{TurnRecord{"deepseek-chat", "deepseek"}}, 5));
    ASSERT_TRUE(view.slot_d);
    live_view::apply_event(view, lv_at(live::TurnInfo{std::nullopt}, 6));
    EXPECT_FALSE(view.slot_d);
    live_view::apply_event(view, lv_at(live::GoalProgressChanged{}, 7));
    ASSERT_TRUE(view.slot_a);
    live_view::apply_event(view, lv_at(live::ModeChanged{1}, 8));
    EXPECT_EQ(view.mode, 1);

    // The model label follows the bound session's own description, not a member's.
    fe::FeedAttached member;
    member.description.session_id = "member-7";
    member.description.model = harness::ModelFields{"p", 0, false, std::string("small-model")};
    live_view::apply_event(view, lv_at(transcript_event(member), 9));
    EXPECT_EQ(view.model_label, "deepseek-chat");
    // Copied from the member's event so that the session id is the only difference. The label
    // changing for this one and not for the other can then only come from the id "s-1".
    fe::FeedAttached own = member;
    own.description.session_id = "s-1";
    live_view::apply_event(view, lv_at(transcript_event(own), 10));
    EXPECT_EQ(view.model_label, "small-model");
    // With an empty model name the label falls back to the first field, "configured", so it is not
    // left blank.
    live_view::apply_event(view, lv_at(live::ProviderChanged{"configured", ""}, 11));
    EXPECT_EQ(view.model_label, "configured");

    live_view::apply_event(view, lv_at(lv_question(5, false), 12));
    live_view::apply_event(view, lv_at(lv_question(5, false), 13));
    ASSERT_EQ(view.items.size(), 1U);
    // Asked twice, request 5 stays one item and the later envelope wins, hence 13 and not 12.
    EXPECT_EQ(view.items.at("5").sequence, 13U);
    live_view::apply_event(view, lv_at(live::UserInputResolved{"request_user_input", 5}, 14));
    EXPECT_TRUE(view.items.empty());
}

TEST(LiveViewApply, ARebuildKeepsWhatIsStillOpenInSequenceOrder) {
    // The expected list holds the sequences of the records carried over into the new list;
    // slot_c_left says whether the turn start is still in its slot.
    struct Case {
        const char* name;
        LiveEvent rebuilding;
        std::vector<std::uint64_t> recent;
        bool slot_c_left;
    };
    live::ContextUsage compacted;
    // Sub-kind 0 with the flag set is the context event that rebuilds the view. The last test
    // shows that the kNotice sub-kind or a missing flag is only recorded.
    compacted.sub_kind = 0;
    compacted.flag = true;
    // Open at the rebuild: requests 10 (goal question, seq 30), 9 (seq 50) and 8 (goal question,
    // seq 20) — the items map holds them as "10" < "8" < "9"; the turn start (seq 40), the turn
    // record (seq 45), goal progress (seq 10) and an intervention (seq 35).
    const Case cases[] = {
        {"a turn's end drops answered-by-nobody requests and the turn's slots", lv_turn_ended(0), {10, 20, 30}, false},
        {"a turn ended at a policy denial keeps the intervention", lv_turn_ended(10), {10, 20, 30, 35}, false},
        {"a flagged compaction keeps every request and the turn", compacted, {10, 20, 30, 40, 45, 50}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveView view = lv_bound_view();
        // Everything is applied in rising sequence, but the request numbers are chosen so that the
        // map's text order differs: "10", "8", "9" would give 30, 20, 50. A rebuild that copied
        // items in map order would fail.
        live_view::apply_event(view, lv_at(live::GoalProgressChanged{}, 10));
        live_view::apply_event(view, lv_at(lv_question(8, true), 20));
        live_view::apply_event(view, lv_at(lv_question(10, true), 30));
        live_view::apply_event(view, lv_at(transcript_event(fe::CredentialBlocked{}), 35));
        live_view::apply_event(view, lv_at(transcript_event(fe::TurnStarted{1}), 40));
        live_view::apply_event(view, lv_at(live::TurnInfo{TurnRecord{"m", "p"}}, 45));
        live_view::apply_event(view, lv_at(lv_question(9, false), 50));
        live_view::apply_event(view, lv_at(c.rebuilding, 60, 1, lv_header(3)));
        // For a turn's end with code 0, goal progress 10 and the goal questions 20 and 30 stay; 50
        // lacks the goal flag, 40 and 45 belong to the ended turn, and 35 needs code 10. The
        // rebuilding event, 60, is never in the list.
        EXPECT_EQ(lv_sequences_of(view.recent), c.recent);
        EXPECT_EQ(view.slot_c.has_value(), c.slot_c_left);
        EXPECT_TRUE(view.recording);
        ASSERT_TRUE(view.snapshot);
        EXPECT_EQ(view.snapshot->turn_counter, 3U);
    }
}

TEST(LiveViewApply, ALongRebuildIsOrderedBySequenceToo) {
    LiveView view = lv_bound_view();
    // 30 goal questions whose sequence falls as their id rises.
    for (std::uint64_t id = 1; id <= 30; ++id) live_view::apply_event(view, lv_at(lv_question(id, true), 1000 - id));
    // The questions carry sequences 999 down to 970, and their keys sort as "1", "10", "11" and so
    // on. Neither the order of arrival nor the map's order is the rising one expected below.
    live_view::apply_event(view, lv_at(lv_turn_ended(0), 2000, 1, lv_header(1)));
    ASSERT_EQ(view.recent.size(), 30U);
    // Starts at 1 because each record is compared with the one before it. The comparison is
    // strict, so a record taken twice fails too.
    for (std::size_t i = 1; i < view.recent.size(); ++i)
        EXPECT_LT(view.recent[i - 1].sequence, view.recent[i].sequence);
}

TEST(LiveViewApply, EventsWithoutANewSnapshotStopOrKeepRecording) {
    live::ContextUsage notice;
    notice.sub_kind = live::ContextUsage::kNotice;
    notice.flag = true;
    // In `recorded`, 0 means a rebuild cleared the list, 1 that only the earlier notice is left,
    // and 2 that the event was added behind it.
    struct Case {
        const char* name;
        LiveEvent event;
        bool with_snapshot;
        bool recording;
        std::size_t recorded;  // records in `recent` after the one notice before
    };
    // A snapshot alone does not decide the outcome: a failed turn end has one and still stops the
    // recording. Where recording stops in these cases, the earlier record stays, unlike at the
    // record limit, which empties the list.
    const Case cases[] = {
        {"the unpublished kind 7", live::Unpublished7{}, true, false, 1},
        {"a turn's end without a snapshot", lv_turn_ended(0), false, false, 1},
        {"a failed turn's end", lv_turn_ended(0, "provider error"), true, false, 1},
        {"a context notice is only recorded", notice, true, true, 2},
        {"an unflagged accounting is only recorded", live::ContextUsage{}, true, true, 2},
        {"an outcome with a snapshot rebuilds", live::UnpublishedOutcome<28>{}, true, true, 0},
        {"an outcome without one is recorded", live::UnpublishedOutcome<26>{}, false, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveView view = lv_bound_view();
        // This notice gives each case one record to keep, add to or clear.
        live_view::apply_event(view, lv_at(live::Notice{"before"}, 2));
        std::optional<BindingHeader> header;
        if (c.with_snapshot) header = lv_header(4);
        live_view::apply_event(view, lv_at(c.event, 3, 1, header));
        EXPECT_EQ(view.recording, c.recording);
        EXPECT_EQ(view.recent.size(), c.recorded);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
