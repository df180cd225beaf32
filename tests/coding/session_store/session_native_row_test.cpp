// The session-native row: the sessions texts with and without a store, the this-session aspect as
// the log comes to exist, and the defaults the tree's own agent starts from.
#include "capabilities/session/reconcile.hpp"
#include "harness/session_defaults.hpp"
#include "store_tree.hpp"

namespace quorvel::coding::session_store {
namespace {

using namespace store_testing;
using harness::testing::record;
namespace ev = kernel::session::ev;

// Gathers the descriptions of one kind across the whole tree, so a test sees what every mounted
// row contributes and not just the one under test.
std::vector<std::string> texts(const StoreTree& tree, harness::DescriptionKind kind) {
    return harness::operations::collect(tree.root, kind);
}

class SessionNativeRowTest : public ::testing::Test {
protected:
    ::quorvel::testing::ScratchDir home;
    std::filesystem::path dir = home.path() / "sessions";

    // Builds a new store object on each call. They share only the directory, so whatever two of
    // them agree on comes from disk.
    std::shared_ptr<parts::SessionStore> store() const {
        auto s = std::make_shared<parts::SessionStore>();
        s->dir = dir;
        return s;
    }
};

TEST_F(SessionNativeRowTest, TheAspectFollowsTheLogIntoExistence) {
    StoreTree tree;
    // Mounted before any file for rt-1 exists, with resume already set to true; the text must
    // still say that the log is not written yet.
    ASSERT_TRUE(tree.mount(session_native_row({"Quorvel", "rt-1", store(), std::nullopt, true})));
    const std::string path = (dir / "rt-1.events").string();
    EXPECT_EQ(texts(tree, harness::DescriptionKind::Session),
              (std::vector<std::string>{"kept in: " + path + " (the session store — not written yet)"}));

    // The session is created behind the mounted row, and nothing is remounted. The longer text
    // below therefore shows that the row looks at the store each time descriptions are collected.
    auto lease = make_session(dir, "rt-1");
    EXPECT_EQ(texts(tree, harness::DescriptionKind::Session),
              (std::vector<std::string>{"kept in: " + path + " (the session store; a resume replays this file)\n"
                                        "name in the session list: session rt-1\n"
                                        "created at: 1000 (unix ms)\n"
                                        "working directory: /work/project"}));

    auto knobs = texts(tree, harness::DescriptionKind::Knob);
    ASSERT_EQ(knobs.size(), 1u);
    // Compares only the opening, up to where the advice on session ids begins, so the advice can
    // be reworded without breaking this test. The leading newline in the next check pins that
    // sentence to the start of a line.
    EXPECT_EQ(knobs[0].rfind("SESSIONS. Sessions are kept per project in the Quorvel session store; this project's is `" +
                                 dir.string() + "`. For a session id:",
                             0),
              0u)
        << knobs[0];
    EXPECT_NE(knobs[0].find("\nContinuing a session is the person's to do"), std::string::npos);

    // With a store the defaults carry the id and the resume flag but no seeds, since the history
    // is to come from the log.
    auto defaults = harness::service::lookup_session_defaults(tree.core, tree.root.realm());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->id, "rt-1");
    EXPECT_TRUE(defaults->resume);
    EXPECT_TRUE(defaults->seeds.empty());
}

TEST_F(SessionNativeRowTest, AForkedSessionNamesItsParent) {
    cs::ForkInfo fork;
    fork.root_id = "base";
    fork.parent_id = "base";
    fork.forked_at_ms = 900;
    fork.base_message_count = 4;
    // Root and parent are both "base", and a base count of 4 becomes "after its first 4 messages"
    // in the text.
    auto lease = make_session(dir, "fork-1", {record(1, ev::TurnStart{1})}, std::nullopt, fork);
    auto text = this_session_text(*store(), "fork-1");
    // Cuts out what follows the last newline, so the fork line has to be the final one.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "forked from: base (after its first 4 messages)") << text;
    // An unknown id gives a single line: without a stored session there is no name, creation time
    // or directory to add.
    EXPECT_EQ(this_session_text(*store(), "no-such").find('\n'), std::string::npos);
    // For this id the text names the store in general and not a log path, and the call still
    // returns a usable sentence.
    EXPECT_EQ(this_session_text(*store(), "bad:id").rfind("kept in: the session store (", 0), 0u);
}

TEST_F(SessionNativeRowTest, WithoutAStoreTheCarriedHistorySeedsTheAgent) {
    kernel::SessionSnapshot history;
    kernel::Message asked;
    asked.role = kernel::Role::User;
    asked.text = "carried question";
    kernel::Message answered;
    answered.role = kernel::Role::Assistant;
    answered.text = "carried answer";
    history.messages = {asked, answered};

    StoreTree tree;
    // Resume is passed as true together with a null store. The defaults checked below report
    // false, because without a store there is no log to resume from.
    ASSERT_TRUE(tree.mount(session_native_row({"Quorvel", "eph-1", nullptr, history, true})));
    EXPECT_EQ(texts(tree, harness::DescriptionKind::Session),
              (std::vector<std::string>{"kept in: no session store — this conversation cannot be resumed later"}));
    EXPECT_EQ(texts(tree, harness::DescriptionKind::Knob),
              (std::vector<std::string>{"SESSIONS. This conversation is not kept in the Quorvel session store: it is "
                                        "not in the session list and cannot be resumed later."}));

    auto defaults = harness::service::lookup_session_defaults(tree.core, tree.root.realm());
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->resume);
    // No reply is scripted, as the test sends no turn; the agent's conversation is whatever it was
    // seeded with.
    auto main = tree.make_main();
    ASSERT_TRUE(main) << main.error().to_string();
    EXPECT_EQ((*main)->name(), "eph-1");
    auto conversation = harness::session::conversation(*(*main)->session());
    std::vector<std::string> seen;
    for (const kernel::Message& m : *conversation) seen.push_back(m.text);
    // Comparing the whole list shows that the two carried messages arrive once each, in order,
    // with nothing added around them.
    EXPECT_EQ(seen, (std::vector<std::string>{"carried question", "carried answer"}));

    // A second mount in the same realm is refused by the framework.
    auto again = tree.mount(session_native_row({"Quorvel", "eph-1", nullptr, std::nullopt, false}));
    EXPECT_FALSE(again);
}

}  // namespace
}  // namespace quorvel::coding::session_store
