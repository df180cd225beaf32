// The session context row over a real repository: the git section is probed at mount unless a
// saved block carries one, and a realm holds one loaded context.
#include "coding/host_rows/session_context_row.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "harness/prompts.hpp"
#include "plexus/app.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::host_rows::session_context_test {
namespace {

namespace sc = capabilities::session::context;
using quorvel::testing::ScratchDir;

// Mounts the session context row on a scratch repository and reads back what it left in the root
// context: the prompt fragment and the LoadedContext service. The constructor creates the
// repository and fills the prompt seam first, because the mounted row adds its fragment to that
// registry. A test then mounts with a saved block or with none and compares fragment() with the
// state of the working tree. Saved blocks come from render_now() or are written by hand, so the
// repository can change between saving and mounting.
class SessionContextRow : public ::testing::Test {
protected:
    SessionContextRow() {
        quorvel::testing::init_git_repo(repo);
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
    }
    // Each call makes a new object, so the tests can tell by pointer which context the realm
    // holds. The second path also lies inside the scratch directory, away from the real home.
    std::shared_ptr<sc::SessionContext> new_context() const {
        return std::make_shared<sc::SessionContext>(repo, scratch / "home");
    }
    // Returns the result unchecked, because one test needs the error of a refused mount.
    Result<void> mount(std::shared_ptr<sc::SessionContext> context, std::optional<std::string> saved) {
        auto binding = std::make_shared<SessionContextBinding>();
        binding->context = std::move(context);
        binding->saved_block = std::move(saved);
        return rt.block_on(session_context_row(binding)->mount(root, {}));
    }
    // A missing fragment becomes the text "(none)", which fails the heading checks and still
    // prints readably.
    std::string fragment() const {
        return harness::seams::prompt_fragment_text(*prompts, "project-instructions").value_or("(none)");
    }
    // The block a session would have saved when it started, rendered now.
    std::string render_now() {
        // Uses a context of its own and no saved block, so rendering leaves nothing behind in the
        // realm under test.
        sc::SessionContext context(repo, scratch / "home");
        return rt.block_on(sc::render_session_context(context, std::nullopt));
    }

    // Declared before repo, whose initializer reads it; app stands before root for the same
    // reason.
    ScratchDir scratch;
    std::filesystem::path repo = scratch / "repo";
    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<plexus::PromptRegistry> prompts = harness::seams::new_prompt_registry();
};

TEST_F(SessionContextRow, WithoutASavedBlockTheGitSectionIsTheRepositoryAtMount) {
    quorvel::testing::write_text(repo / "fresh.txt", "x");
    auto context = new_context();
    ASSERT_TRUE(mount(context, std::nullopt));
    const std::string block = fragment();
    EXPECT_TRUE(block.starts_with(std::string(sc::kContextHeading))) << block;
    EXPECT_NE(block.find("Branch: main\nHEAD: "), std::string::npos) << block;
    EXPECT_NE(block.find("?? fresh.txt"), std::string::npos) << block;
    EXPECT_EQ(plexus::service::lookup<seams::LoadedContext>(root), context);
}

TEST_F(SessionContextRow, ASavedBlockKeepsItsGitSectionAfterTheRepositoryChanged) {
    const std::string saved = render_now();
    // Guards the checks below: if the saved block were not clean, finding that text later would
    // prove nothing.
    ASSERT_NE(saved.find("(working tree clean)"), std::string::npos) << saved;
    // Changes both the branch and the working tree, so a new probe would show "Branch: later" and
    // later.txt, the two texts ruled out below.
    quorvel::testing::run_in(repo, "git checkout -q -b later && echo y > later.txt");
    ASSERT_TRUE(mount(new_context(), saved));
    const std::string block = fragment();
    EXPECT_NE(block.find("Branch: main\n"), std::string::npos) << block;
    EXPECT_NE(block.find("(working tree clean)"), std::string::npos) << block;
    EXPECT_EQ(block.find("Branch: later"), std::string::npos) << block;
    EXPECT_EQ(block.find("later.txt"), std::string::npos) << block;
}

TEST_F(SessionContextRow, ASavedBlockWithoutAGitSectionGivesNone) {
    // The repository is real, so a probe would yield a git section. Its absence shows that the
    // saved block alone decides.
    const std::string saved = std::string(sc::kContextHeading) + "\nWorking directory: /elsewhere\n";
    ASSERT_TRUE(mount(new_context(), saved));
    const std::string block = fragment();
    EXPECT_TRUE(block.starts_with(std::string(sc::kContextHeading))) << block;
    EXPECT_EQ(block.find("=== GIT STATUS"), std::string::npos) << block;
}

TEST_F(SessionContextRow, TheSecondRowOfARealmFailsAndAddsNoFragment) {
    auto first = new_context();
    const std::string saved = std::string(sc::kContextHeading) + "\n";
    ASSERT_TRUE(mount(first, saved));
    const std::string before = fragment();
    // Changes the tree so that a fragment from the second mount, which would probe it, could not
    // equal the first one by chance.
    quorvel::testing::write_text(repo / "second.txt", "z");
    auto second = mount(new_context(), std::nullopt);
    ASSERT_FALSE(second);
    // The error must name the service that was already filled.
    EXPECT_NE(second.error().to_string().find("loaded-context"), std::string::npos) << second.error().to_string();
    EXPECT_EQ(fragment(), before);
    EXPECT_EQ(plexus::service::lookup<seams::LoadedContext>(root), first);
}

}  // namespace
}  // namespace quorvel::coding::host_rows::session_context_test
