// Typed lookups of the harness seams: found through the realm chain, absent elsewhere.
#include "harness/seams.hpp"

#include "fixture.hpp"
#include "harness/feed.hpp"
#include "harness/tool_call_chain.hpp"
#include "plexus/realm.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Only the pointer's identity matters to the lookups below, so the one method it must override has
// nothing to give.
class NoDriver final : public ToolDriver {
public:
    std::shared_ptr<kernel::ToolCallParts> call_parts(std::string_view, std::string_view) override { return nullptr; }
};

class SeamsTest : public HarnessFixture {};

TEST_F(SeamsTest, LookupsWalkUpTheRealmChainOnly) {
    // Four realms are in play: root, two children of it, and a grandchild under the filled one.
    // The seams go into just one of them.
    plexus::Context filled = plexus::realm::create_child(root);
    plexus::Context below = plexus::realm::create_child(filled);
    plexus::Context sibling = plexus::realm::create_child(root);

    auto progress = std::make_shared<StreamRecoveryProgress>();
    auto driver = std::make_shared<NoDriver>();
    auto dirs = std::make_shared<config::ProductDirs>();
    // Asserted, not expected, because the lookups below mean nothing if a seam was not filled.
    ASSERT_TRUE(plexus::service::fill<seams::StreamRecoveryProgressSeam>(filled, progress));
    ASSERT_TRUE(plexus::service::fill<seams::ToolDriverSeam>(filled, driver));
    ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(filled, dirs));

    // Nothing was filled in the lower realm itself, so its hits can only come from its parent.
    for (const plexus::Context* ctx : {&filled, &below}) {
        EXPECT_EQ(service::lookup_stream_recovery_progress(core, ctx->realm()), progress);
        EXPECT_EQ(service::lookup_tool_driver(core, ctx->realm()), driver);
        auto found = service::require_product_dirs(core, ctx->realm());
        // Must stop here on failure, since the next line dereferences the result.
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, dirs);
    }
    // Root is above the filled realm and the sibling beside it, so a hit in either would mean a
    // seam leaks upwards or sideways. The two lookups answer null, while the require form returns
    // an error naming the seam.
    for (const plexus::Context* ctx : {&root, &sibling}) {
        EXPECT_EQ(service::lookup_stream_recovery_progress(core, ctx->realm()), nullptr);
        EXPECT_EQ(service::lookup_tool_driver(core, ctx->realm()), nullptr);
        auto missing = service::require_product_dirs(core, ctx->realm());
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().to_string(), "the `product-dirs` seam must be filled first");
    }
}

// Pins the order of the variant's alternatives. Inserting or swapping one shifts the indexes after
// it and fails here; the payload values play no part.
TEST(FeedMessageKinds, AlternativeIndexIsTheKind) {
    EXPECT_EQ(FeedMessage(frontend::TurnStarted{3}).index(), 0u);
    EXPECT_EQ(FeedMessage(frontend::CommandDone{}).index(), 1u);
    EXPECT_EQ(FeedMessage(frontend::CommandFailed{"t", std::string("v")}).index(), 2u);
    EXPECT_EQ(FeedMessage(frontend::FeedEvent{}).index(), 3u);
    EXPECT_EQ(FeedMessage(frontend::FeedAttached{}).index(), 4u);
    EXPECT_EQ(FeedMessage(frontend::FeedChildAdded{}).index(), 5u);
    EXPECT_EQ(FeedMessage(frontend::RunFinished{}).index(), 6u);
    EXPECT_EQ(FeedMessage(frontend::FeedChildLeft{}).index(), 7u);
    EXPECT_EQ(FeedMessage(frontend::FeedStatus{}).index(), 8u);
}

}  // namespace
}  // namespace quorvel::harness
