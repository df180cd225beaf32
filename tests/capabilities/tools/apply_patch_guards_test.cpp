// The patch tools' guards: no input-artifact store, and a cancelled call before the commit.
#include "capabilities/tools/apply_patch_guards.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::tools {
namespace {

// Exercises two checks that the patch tools rely on: that the session has an artifact store, and
// that the call was not cancelled before its commit. The fakes carry no behaviour beyond handing
// out a store that a test may set.
class FakeStore final : public InputArtifactStore {};

class Host final : public ToolSessionHost {
public:
    std::shared_ptr<InputArtifactStore> store;
    std::shared_ptr<InputArtifactStore> input_artifacts() const override { return store; }
};

TEST(ApplyPatchGuards, InputArtifactsMustExist) {
    Host host;
    // The new host's store is still null, which must give an error just as having no host at all
    // does.
    EXPECT_EQ(apply_patch::require_input_artifacts(&host).error().to_string(),
              "input artifacts are unavailable for this session");
    EXPECT_FALSE(apply_patch::require_input_artifacts(nullptr));
    host.store = std::make_shared<FakeStore>();
    auto got = apply_patch::require_input_artifacts(&host);
    ASSERT_TRUE(got);
    // The guard hands back the host's own store, compared by pointer, and not a copy.
    EXPECT_EQ(*got, host.store);
}

TEST(ApplyPatchGuards, ACancelledCallCommitsNothing) {
    async::CancelToken token;
    EXPECT_TRUE(apply_patch::ensure_not_cancelled(token));
    token.cancel();
    EXPECT_EQ(apply_patch::ensure_not_cancelled(token).error().to_string(), "cancelled before workspace commit");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
