// Opening a session's workspace stores at runtime start: the switch in the environment, the
// checks before anything is created, and what a new or existing store holds.
#include "coding/parts/workspace_stores.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "capabilities/session/context_block.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/rewind_recover.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::parts {
namespace {

namespace s = capabilities::session;

// Opens the workspace stores of a session in a scratch Git repository and checks when code rewind
// is available. The environment switch, the session id, the context's directory and the data
// location are tested first, and a refusal must leave nothing on disk. A refused open still
// returns stores, with the reason in the rewind state in place of a store. A successful open
// creates the store once, and opening it again leaves its configuration alone.
std::string stores_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class WorkspaceStoresStart : public ::testing::Test {
protected:
    // Rewind needs a Git worktree, so the repository has to exist before a test opens anything.
    WorkspaceStoresStart() { quorvel::testing::init_git_repo(repo); }

    // The defaults describe a request that succeeds; a test changes the one input it wants
    // refused. An empty context_dir stands for the repository itself.
    WorkspaceStores open(std::string id = "s1", EnvSnapshot env = EnvSnapshot::from_map({{"PATH", "/usr/bin:/bin"}}),
                         std::filesystem::path context_dir = {}) {
        // The context takes the environment before it is moved into the request further down, so
        // this line has to stay above that move.
        s::context::SessionContext context(context_dir.empty() ? repo : context_dir, scratch.path(), env);
        WorkspaceStoresRequest request;
        request.session_dir = scratch / "sessions";
        request.session_id = std::move(id);
        request.working_dir = repo;
        request.product_dirs.user_data_dir = data;
        // Points to a local, so the request must not be used after this function returns.
        request.context = &context;
        request.env = std::move(env);
        return parts::open_workspace_stores(request);
    }

    // Builds the expected location from the data folder, the project's bucket and the session id,
    // independently of what the open call reports.
    std::filesystem::path store_path(const std::string& id) {
        return s::rewind::store_dir(data, s::project_bucket(repo, ".quorvel"), id);
    }

    quorvel::testing::ScratchDir scratch;
    std::filesystem::path repo = scratch / "repo";
    // Not const, because one test redirects it into the repository.
    std::filesystem::path data = scratch / "data";
};

TEST_F(WorkspaceStoresStart, OnlyTheExactOffWordsTurnCodeRewindOff) {
    struct Case {
        std::string value;
        bool disabled;
    };
    // The match is exact: "off" disables, while "OFF" and " off" do not. An empty value also
    // leaves rewind on.
    const Case cases[] = {{"0", true}, {"false", true}, {"off", true}, {"no", true},
                          {"OFF", false}, {" off", false}, {"1", false}, {"", false}};
    for (const Case& c : cases) {
        const EnvSnapshot env = EnvSnapshot::from_map({{"PATH", "/usr/bin:/bin"}, {"QUORVEL_CODE_REWIND", c.value}});
        EXPECT_EQ(code_rewind_disabled(env), c.disabled) << "'" << c.value << "'";
    }
    const WorkspaceStores off =
        open("s1", EnvSnapshot::from_map({{"PATH", "/usr/bin:/bin"}, {"QUORVEL_CODE_REWIND", "off"}}));
    ASSERT_TRUE(off.rewind->state.unavailable);
    EXPECT_EQ(off.rewind->state.unavailable->display(), s::kCodeRewindDisabled);
    // The switch takes effect before the store directory is created, not after.
    EXPECT_FALSE(std::filesystem::exists(data / "rewind"));
}

TEST_F(WorkspaceStoresStart, RefusalsLeaveNothingOnDisk) {
    std::filesystem::create_directories(scratch / "elsewhere");
    // The id and working directory are valid here, so the context's different directory is the one
    // thing left to refuse.
    const WorkspaceStores other_dir = open("s1", EnvSnapshot::from_map({{"PATH", "/usr/bin:/bin"}}), scratch / "elsewhere");
    ASSERT_TRUE(other_dir.rewind->state.unavailable);
    EXPECT_EQ(other_dir.rewind->state.unavailable->text, "session context belongs to a different working directory");

    // A dot, a space and a path separator are each refused, and the id itself comes back as the
    // reason's text.
    for (const std::string id : {std::string("s.1"), std::string("s 1"), std::string("../s1")}) {
        const WorkspaceStores bad = open(id);
        ASSERT_TRUE(bad.rewind->state.unavailable) << id;
        EXPECT_EQ(bad.rewind->state.unavailable->why, s::RewindUnavailable::Why::invalid) << id;
        EXPECT_EQ(bad.rewind->state.unavailable->text, id);
        EXPECT_EQ(bad.rewind->state.store, nullptr);
    }
    // Checked once for the refusals so far, since they all use the same data folder.
    EXPECT_FALSE(std::filesystem::exists(data / "rewind"));

    // Moves the data folder into the worktree, where the store may not be placed. The folder
    // itself must not appear either.
    data = repo / "inside-data";
    const WorkspaceStores inside = open();
    ASSERT_TRUE(inside.rewind->state.unavailable);
    EXPECT_EQ(inside.rewind->state.unavailable->why, s::RewindUnavailable::Why::invalid);
    EXPECT_FALSE(std::filesystem::exists(repo / "inside-data"));
}

TEST_F(WorkspaceStoresStart, NewStoreIsCreatedOnceAndSharedSlotsStartEmpty) {
    WorkspaceStores stores = open();
    ASSERT_NE(stores.rewind->state.store, nullptr) << stores.rewind->state.unavailable->display();
    const std::filesystem::path dir = store_path("s1");
    EXPECT_EQ(stores.rewind->state.store->git_dir(), dir);
    const std::string config = stores_file_text(dir / "config");
    EXPECT_TRUE(config.ends_with(s::kRewindStoreCoreConfig));
    // The first dereference opens the optional lock guard and the second reaches the value, so
    // this checks that each slot is empty, not that locking fails.
    for (const RewindSlot& slot : stores.rewind_slots) EXPECT_FALSE(**slot->try_lock());
    // The stores are moved in and handed back, so the result has to be assigned before they are
    // used again.
    stores = parts::stamp_snapshot_store(std::move(stores), "acme", "model-1");
    EXPECT_EQ(**stores.selection->try_lock(), std::make_pair(std::string("acme"), std::string("model-1")));

    // The same id is opened again while the first stores are still alive. It must find the
    // existing store, and the byte-for-byte comparison below would show a rewritten config.
    ASSERT_NE(open().rewind->state.store, nullptr);
    EXPECT_EQ(stores_file_text(dir / "config"), config) << "an existing store keeps its config";
}

// Does without the fixture, whose constructor would set up a repository.
TEST(WorkspaceStoresNoRepo, OutsideAGitWorktreeTheReasonIsGitsAnswer) {
    quorvel::testing::ScratchDir scratch;
    std::filesystem::create_directories(scratch / "plain");
    const EnvSnapshot env = EnvSnapshot::from_map({{"PATH", "/usr/bin:/bin"}});
    // The context uses the same folder as the request, so the directory check passes and the
    // missing worktree is what stops the open.
    s::context::SessionContext context(scratch / "plain", scratch.path(), env);
    WorkspaceStoresRequest request;
    request.session_dir = scratch / "sessions";
    request.session_id = "s1";
    request.working_dir = scratch / "plain";
    request.product_dirs.user_data_dir = scratch / "data";
    request.context = &context;
    request.env = env;
    const WorkspaceStores stores = parts::open_workspace_stores(request);
    ASSERT_TRUE(stores.rewind->state.unavailable);
    EXPECT_EQ(stores.rewind->state.unavailable->display(), "Code Rewind unavailable (setup failed): code rewind requires a Git worktree");
}

}  // namespace
}  // namespace quorvel::coding::parts
