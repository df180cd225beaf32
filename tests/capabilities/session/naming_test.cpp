// Session naming: placeholder names, image markers, reminders, the derived name, and the
// metadata update of a finished turn.
#include "capabilities/session/naming.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
using kernel::Message;
using kernel::Role;

// Checks how a session gets its display name and how a finished turn is folded into its metadata.
// The placeholder, marker and reminder rules are tested alone first, then together through
// derive_session_name, and last through apply_turn_to_meta, which names the session as well.
// Metadata starts from native_meta("s1"), whose name counts as a placeholder and can therefore be
// replaced.
Message said(Role role, std::string text, bool synthetic = false) {
    Message m;
    m.role = role;
    m.text = std::move(text);
    m.synthetic = synthetic;
    return m;
}

TEST(SessionNaming, PlaceholderNames) {
    struct Case {
        const char* name;
        bool placeholder;
    };
    // The session id is "abc", so session-abc matches and session-abcd does not. Ten digits after
    // the prefix count as a placeholder, five do not. Leading blanks are tolerated before
    // session-, whereas "default" with a trailing blank is refused.
    const Case cases[] = {
        {"session-1700000000", true}, {"  session-abc", true},    {"session-12345", false},
        {"session-abcd", false},      {"default", true},          {"Default", false},
        {"default ", false},          {"[Image #1] cat", true},   {"[Image #x] cat", false},
        {"[Image #] cat", false},     {"My session", false},      {"session-1234567890x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_placeholder_name(c.name, "abc"), c.placeholder) << c.name;
}

TEST(SessionNaming, MarkersAndReminders) {
    EXPECT_EQ(strip_image_markers("  [Image #1] [Image #22]  fix"), "fix");
    // Stripping works from the front and stops at the first marker that is not well formed.
    EXPECT_EQ(strip_image_markers("[Image #1][Image #a] x"), "[Image #a] x");
    EXPECT_EQ(strip_image_markers("[Image #1"), "[Image #1");
    EXPECT_TRUE(is_system_reminder("\n <system-reminder>x</system-reminder>\t"));
    EXPECT_FALSE(is_system_reminder("<system-reminder>x</system-reminder> and more"));
}

TEST(SessionNaming, DerivedFromTheFirstRealUserMessage) {
    struct Case {
        const char* what;
        std::vector<Message> messages;
        std::string name;
    };
    // "ab", a tab and "cd" make five characters, so 35 of the 55 letters e fit into forty. In the
    // next case two x give way to one two-byte character; the cut keeps it and 39 x, which is 41
    // bytes.
    const Case cases[] = {
        {"markers, first line", {said(Role::User, "[Image #1] [Image #2]  fix the build\nmore text")}, "fix the build"},
        {"skips reminders, synthetic and image-only messages",
         {said(Role::System, "sys"), said(Role::User, "<system-reminder>r</system-reminder>"),
          said(Role::User, "synthetic", true), said(Role::User, " [Image #3] "), said(Role::User, "real one\r\nx")},
         "real one"},
        {"forty characters, tab as space", {said(Role::User, "ab\tcd" + std::string(55, 'e'))},
         "ab cd" + std::string(35, 'e')},
        {"characters, not bytes", {said(Role::User, std::string(60, 'x').replace(0, 2, "\xc3\xa9"))},
         "\xc3\xa9" + std::string(39, 'x')},
        {"nothing usable", {said(Role::Assistant, "hello")}, "session-s1"},
    };
    for (const Case& c : cases) {
        SessionMeta meta = native_meta("s1");
        derive_session_name(meta, c.messages);
        EXPECT_EQ(meta.name, c.name) << c.what;
    }

    SessionMeta renamed = native_meta("s1");
    renamed.user_renamed = true;
    SessionMeta ai = native_meta("s1");
    ai.ai_named = true;
    SessionMeta chosen = native_meta("s1");
    chosen.name = "Chosen";
    // Pointers keep the loop on the three originals, where a list of values would hold copies. For
    // renamed and ai the flag alone has to protect the name.
    for (SessionMeta* meta : {&renamed, &ai, &chosen}) {
        const std::string before = meta->name;
        derive_session_name(*meta, {said(Role::User, "new name")});
        EXPECT_EQ(meta->name, before);
    }
}

TEST(SessionNaming, FinishedTurnUpdatesCountersAndStats) {
    SessionMeta meta = native_meta("s1");
    TurnStat stale;  // positioned past the shortened conversation, turn unknown
    stale.after_message = 12;
    stale.position_valid = true;
    stale.model_usage = {ModelUsageStat{"p", "m", TokenBreakdown{5, 6, 1}}};
    TurnStat known = stale;
    known.turn_id = 7;
    meta.turn_stats = {stale, known};

    TurnFigures turn;
    turn.turn_id = 9;
    turn.round_count = 2;
    turn.model_usage = {ModelUsageStat{"p", "m", TokenBreakdown{1, 1, 0}}};
    // With 10 messages left, stale at position 12 is dropped and its usage {5, 6, 1} moves to
    // detached_model_usage. known has the same position but stays, because its turn id is set. The
    // message count comes from the argument, not from the list.
    apply_turn_to_meta(meta, {said(Role::User, "name me")}, 5000, 10, turn);

    EXPECT_EQ(meta.name, "name me");
    EXPECT_EQ(meta.updated_at, 5000);
    EXPECT_EQ(meta.turn_count, 1u);
    EXPECT_EQ(meta.message_count, 10u);
    ASSERT_EQ(meta.turn_stats.size(), 2u);
    EXPECT_EQ(meta.turn_stats[0].turn_id, 7u);
    EXPECT_EQ(meta.turn_stats[1].turn_id, 9u);
    EXPECT_EQ(meta.turn_stats[1].after_message, 10u);
    EXPECT_EQ(meta.turn_stats[1].round_count, 2u);
    ASSERT_EQ(meta.detached_model_usage.size(), 1u);
    EXPECT_EQ(meta.detached_model_usage[0].tokens, (TokenBreakdown{5, 6, 1}));

    // This is the largest 32-bit unsigned value; the counter stays there instead of wrapping to 0.
    meta.turn_count = 4294967295u;
    apply_turn_to_meta(meta, {}, 6000, 11, TurnFigures{});
    EXPECT_EQ(meta.turn_count, 4294967295u);
}

}  // namespace
}  // namespace quorvel::capabilities::session
