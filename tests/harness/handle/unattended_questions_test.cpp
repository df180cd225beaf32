// The unattended answerer: every question is declined at once, and the row that fills
// `user-questions` with it cannot stand beside another answerer in the same realm.
#include <gtest/gtest.h>

#include "handle_fixture.hpp"
#include "harness/handle/row.hpp"
#include "harness/plugins/model_rows.hpp"
#include "harness/plugins/unattended_questions_row.hpp"
#include "harness/user_questions.hpp"
#include "plexus/realm.hpp"

namespace quorvel::harness {
namespace {

// Mounts answerer rows into a child realm of the fixture's root and checks what the user-questions
// service there replies. Each mount gets a fiber of its own from `with_fiber`, whose label is the
// name that a conflict message shows. The fixture collects these fibers and tears them down in its
// destructor. A separate test at the end checks how the scripted side-call row describes itself.
class UnattendedQuestions : public testing::HandleFixture {
protected:
    void SetUp() override {
        HandleFixture::SetUp();
        // A skip in the base `SetUp` returns only from that function, so it has to be checked here
        // before anything is mounted.
        if (!::testing::Test::IsSkipped()) mount_loop({testing::text_reply("unused")});
    }
    // A derived destructor runs before the base members are destroyed, so `core.fibers` is still
    // there for the teardown.
    ~UnattendedQuestions() override {
        for (plexus::FiberId fiber : fibers) plexus::fiber::tear_down(core.fibers, fiber);
    }
    plexus::Context with_fiber(const plexus::Context& ctx, const char* label) {
        fibers.push_back(plexus::fiber::spawn(core.fibers, label, label));
        return ctx.with_fiber(fibers.back());
    }
    std::vector<plexus::FiberId> fibers;
};

TEST_F(UnattendedQuestions, EveryQuestionIsDeclinedAtOnce) {
    const plexus::Context realm = plexus::realm::create_child(root);
    auto row = unattended_questions::plugin();
    EXPECT_EQ(row->id(), "user-questions-unattended");
    EXPECT_EQ(row->description(), "decline every question — the safe default with no human present");
    ASSERT_TRUE(rt.block_on(row->mount(with_fiber(realm, "user-questions-unattended"), {})));
    auto answerer = plexus::service::lookup<plexus::seams::UserQuestionsSeam>(realm);
    ASSERT_TRUE(answerer);
    EXPECT_EQ(answerer->describe(), "unattended (every question is declined)");

    plexus::UserQuestion question{"Run `rm -rf build`?", {{"yes", ""}, {"no", ""}}, std::string("lead"),
                                  plexus::QuestionAbout{"bash", R"({"command":"rm -rf build"})", std::nullopt}};
    // Without a runtime thread to wait on, an answerer that waited would hang here.
    EXPECT_EQ(testing::run_async(answerer->ask(question)), std::nullopt);
    // The same refusal takes another form for a question tied to a tool call: an explicit
    // `NoAnswer` outcome where `ask` gives an empty optional.
    EXPECT_EQ(testing::run_async(answerer->ask_for_call(question, std::string("call-1"))),
              plexus::QuestionOutcome(plexus::QuestionOutcome::NoAnswer{}));
}

TEST_F(UnattendedQuestions, CannotMountBesideTheHandlesAnswerer) {
    const plexus::Context realm = plexus::realm::create_child(root);
    // Mounted first, this row becomes the incumbent, and its fiber label is the one named as the
    // current provider in the error below.
    ASSERT_TRUE(rt.block_on(handle::handle_row::mount(with_fiber(realm, "ui-handle-questions"), {}, /*approvals=*/false)));
    // The refusal comes back as an error value from `mount`, so the test can compare the full
    // message.
    auto mounted = rt.block_on(unattended_questions::plugin()->mount(with_fiber(realm, "user-questions-unattended"), {}));
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().message(),
              "service `user-questions` is already provided by `ui-handle-questions`; `user-questions-unattended` "
              "cannot claim it (unload the incumbent or isolate a realm)");
    // The failed mount must not have replaced the first answerer: the lookup still finds a
    // service, and it is not the declining one.
    EXPECT_NE(plexus::service::lookup<plexus::seams::UserQuestionsSeam>(realm)->describe(),
              "unattended (every question is declined)");
}

TEST(UtilityReplayRow, Identity) {
    auto row = llm::utility_replay_row();
    EXPECT_EQ(row->id(), "llm-utility-replay");
    EXPECT_EQ(row->description(), "scripted side-call model — the utility seam with no network");
    // Both lists being empty means that the row asks for no other seam; `llm-utility` is the only
    // one it fills.
    EXPECT_TRUE(row->requires_seams().empty());
    EXPECT_TRUE(row->uses().empty());
    EXPECT_EQ(row->fills(), std::vector<std::string_view>{"llm-utility"});
}

}  // namespace
}  // namespace quorvel::harness
