// The capability rows' callbacks: the memory block committed in turn 1 only, skills resolved from a
// list of names, skill names cut at their colon, and the security persona's identity.
#include <gtest/gtest.h>

#include "harness/plugins/memory_injection.hpp"
#include "harness/plugins/persona_rows.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "harness/skills/skill_registry.hpp"
#include "plexus/app.hpp"
#include "plexus/realm.hpp"
#include "plexus/service.hpp"
#include "support/fake_skills.hpp"

namespace quorvel::harness {
namespace capability_callbacks_test {

namespace ks = kernel::session;

// Both realms hang off one root and the two handlers share the same text, so the turn number and
// the realm's session are what decide whether anything is committed.
TEST(MemoryFirstTurnInjection, CommitsTheBlockInTurnOneOnlyAndOnlyWhereTheRealmHasASession) {
    plexus::App app = plexus::context::new_root_context({}, {});
    const plexus::Context root = app.root_context();
    const plexus::Context with_session = plexus::realm::create_child(root);
    const plexus::Context without_session = plexus::realm::create_child(root);
    // The test keeps its own shared pointer to the session, so it can read the event log directly
    // after the realm has been filled with it.
    auto session = std::make_shared<Session>(SessionMetadata{"s", 0, 0, nullptr, std::nullopt}, system_session_clock());
    ASSERT_TRUE(plexus::service::fill<seams::Sessions>(with_session, session));

    const memory::FirstTurnInjection state{"=== MEMORY ===\n- use ninja\n", with_session};
    // Turn 0 is tried beside 2 and 3, which rules out a test such as "turn at most 1": the block
    // goes in when the turn equals 1.
    for (std::uint64_t turn : {2u, 3u, 0u}) memory::inject_on_first_turn(state, TurnStarting{"hi", turn});
    EXPECT_TRUE(session::log_events(*session).empty());
    // The turn is right here but the realm is the sibling without a session. The handler must
    // return quietly, and must not reach the session held next door.
    memory::inject_on_first_turn(memory::FirstTurnInjection{state.text, without_session}, TurnStarting{"hi", 1});
    EXPECT_TRUE(session::log_events(*session).empty());

    // The user's text is empty, yet the block is committed, since the decision rests on the turn
    // number and not on what was typed. The log was empty until now, so one record means one
    // commit.
    memory::inject_on_first_turn(state, TurnStarting{"", 1});
    const auto records = session::log_events(*session);
    ASSERT_EQ(records.size(), 1u);
    const auto* injected = std::get_if<ks::ev::Injected>(&records[0].event);
    ASSERT_TRUE(injected);
    EXPECT_EQ(*injected, (ks::ev::Injected{1, state.text, ks::InjectionOrigin::simple(ks::InjectionOrigin::Kind::Memory)}));
}

TEST(SkillCallbacks, ResolveEachKeepsListOrderAndPassesOverUnknownNames) {
    const auto registry = quorvel::testing::fake_skills({{.name = "review"}, {.name = "deploy"}, {.name = "lint"}});
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> resolved;
    };
    // Results follow the requested names, not the registry: "lint" comes before "review" although
    // it was registered last. A name asked for twice is resolved twice, and an unknown one leaves
    // no gap or null entry.
    const Case cases[] = {
        {{"lint", "missing", "review"}, {"lint", "review"}},
        {{"deploy", "deploy"}, {"deploy", "deploy"}},
        {{"nothing", "here"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const auto& skill : skills::resolve_each(*registry, c.names)) got.push_back(skill->name);
        EXPECT_EQ(got, c.resolved);
    }
}

TEST(SkillCallbacks, NameBeforeColon) {
    // The cut is at the first colon, so "a:b:c" gives "a". A leading colon gives an empty name,
    // and a name without a colon comes back whole.
    const std::pair<std::string, std::string> cases[] = {
        {"review:security", "review"}, {"review", "review"}, {":security", ""}, {"a:b:c", "a"}, {"", ""}, {"a:", "a"}};
    for (const auto& [name, head] : cases) EXPECT_EQ(skills::name_before_colon(name), head) << name;
}

TEST(SecurityPersonaRow, Identity) {
    auto row = persona_rows::security_plugin();
    EXPECT_EQ(row->id(), "persona-security");
    EXPECT_EQ(row->description(), "a read-only security reviewer that must establish reachability");
    // Naming the seam as a requirement is what keeps the row from mounting in a tree that has no
    // system prompt.
    EXPECT_EQ(row->requires_seams(), std::vector<std::string_view>{"system-prompt"});
    EXPECT_TRUE(row->uses().empty());
    EXPECT_TRUE(row->fills().empty());
}

}  // namespace capability_callbacks_test
}  // namespace quorvel::harness
