// The `model-catalog` row: the delegation notice only with a choice of models, the live listing
// behind `describe_self(aspect="models")`, and both gone with the row.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/model_catalog.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/model_catalog_row.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/registries.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "../fixture.hpp"

namespace quorvel::harness {
namespace model_catalog_row_test {

// Builds an entry whose display name is derived from its id, so "small" shows as "small model".
// Account and rank are the fields the cases vary, as these decide who counts as a candidate for
// delegation.
ModelEntry entry(std::string id, std::string account, std::optional<std::int64_t> rank) {
    ModelEntry e;
    e.id = std::move(id);
    e.display_name = e.id + " model";
    e.account = std::move(account);
    e.rank = rank;
    e.context_window = 128000;
    return e;
}

// The host's `models` seam, filled with the catalogue a test hands it.
std::shared_ptr<plexus::Plugin> models_row(std::shared_ptr<ModelCatalog> catalog) {
    // The coroutine captures the shared pointer, so the seam and the test refer to one catalogue
    // object. The test that adds an entry after mounting depends on this.
    return policy::make_row({"models", "test catalogue", {}, {}, {"models"}},
                            [catalog](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
                                auto filled = plexus::service::fill<seams::Models>(ctx, catalog);
                                // A refused fill becomes the row's own mount error, so it surfaces
                                // in `CatalogTree::mounted`.
                                if (!filled) co_return std::move(filled).error();
                                co_return ok();
                            });
}

// Keeps the app alive together with the outcome of mounting, so each test can assert on the
// outcome and print its error before it looks at the tree.
struct CatalogTree {
    plexus::App app;
    Result<void> mounted;

    plexus::Context root() const { return app.root_context(); }
    // The registry pointer is used without a null check. This relies on `mount_tree` listing the
    // `system-prompt` row in each tree, and on tests checking `mounted` first.
    std::optional<std::string> fragment() const {
        return seams::prompt_fragment_text(*service::lookup_system_prompt(*app.core, plexus::kRootRealm),
                                           "model-catalog");
    }
    std::vector<std::string> listings() const { return operations::collect(root(), DescriptionKind::Models); }
};

// Registering a plugin makes it available, while the entry list decides what is mounted. A null
// catalogue leaves out both for `models`, which gives a tree without that seam.
CatalogTree mount_tree(std::shared_ptr<ModelCatalog> catalog) {
    plexus::PluginRegistry registry;
    for (auto& row : registries::registry_rows()) plexus::plugin::register_plugin(registry, std::move(row));
    plexus::plugin::register_plugin(registry, model_catalog_row::plugin());
    std::vector<plexus::RowEntry> entries{{"system-prompt", "system-prompt", {}, false},
                                          {"operations", "operations", {}, false}};
    if (catalog) {
        plexus::plugin::register_plugin(registry, models_row(catalog));
        entries.push_back({"models", "models", {}, false});
    }
    // Listed last, after the registries it writes to and the catalogue it reads.
    entries.push_back({"model-catalog", "model-catalog", {}, false});
    plexus::App app = plexus::context::new_root_context(std::move(registry), entries);
    Result<void> mounted = testing::run_async(plexus::mount_rows(app, plexus::enabled_entries(app)));
    return CatalogTree{std::move(app), std::move(mounted)};
}

TEST(ModelCatalogRow, TheNoticeComesWithTwoCandidatesAndTheListingWithAnyCatalogue) {
    struct Case {
        const char* name;
        ModelCatalog catalog;
        std::size_t candidates;
    };
    // Worked through with "big" (acme, rank 5) as current: "bigger" is ruled out by its rank of 9
    // and "cheap" by its other account, which leaves "big" itself, 1 candidate. "small" shares the
    // account and has rank 1, which makes 2. With no current model the count is 0.
    const std::vector<Case> cases = {
        {"no current model", {{entry("small", "acme", 1), entry("big", "acme", 5)}, "", {}}, 0},
        {"only the current model", {{entry("big", "acme", 5), entry("bigger", "acme", 9), entry("cheap", "other", 1)},
                                    "big", {}}, 1},
        {"the current model and a weaker one", {{entry("big", "acme", 5), entry("small", "acme", 1)}, "big", {}}, 2},
    };
    for (const Case& c : cases) {
        // Checks the premise before the row is involved, so a change in the candidate rule fails
        // here and not as a puzzling missing notice.
        ASSERT_EQ(models::delegation_candidates(c.catalog).size(), c.candidates) << c.name;
        CatalogTree tree = mount_tree(std::make_shared<ModelCatalog>(c.catalog));
        ASSERT_TRUE(tree.mounted) << c.name << ": " << tree.mounted.error().to_string();
        // Two is the threshold because the current model counts as a candidate: with just one
        // there is nothing to delegate to.
        if (c.candidates >= 2)
            EXPECT_EQ(tree.fragment(), std::string(model_catalog_row::kFragment)) << c.name;
        else
            EXPECT_EQ(tree.fragment(), std::nullopt) << c.name;
        // The listing has no such threshold and is expected once in each case, even with 0
        // candidates.
        const std::vector<std::string> listings = tree.listings();
        ASSERT_EQ(listings.size(), 1u) << c.name;
        EXPECT_EQ(listings[0], operations::models_notice_for(c.catalog)) << c.name;

        // Only this row is unmounted. The registries stay up, so the lookups below still work and
        // show that the row took back what it had added.
        tree.app.unmount("model-catalog");
        EXPECT_EQ(tree.fragment(), std::nullopt) << c.name;
        EXPECT_TRUE(tree.listings().empty()) << c.name;
        // `collect` above filters by kind, so this walks the raw descriptions to catch an entry of
        // any other kind left under the row's name.
        auto registry = service::lookup_operations(*tree.app.core, plexus::kRootRealm);
        for (const Description& d : *registry->descriptions.read()) EXPECT_NE(d.name, "model-catalog") << c.name;
    }
}

TEST(ModelCatalogRow, TheListingFollowsTheCatalogueWhileTheNoticeStaysAsMounted) {
    // Starts with one candidate, "big" itself, so the row mounts without its notice.
    auto catalog = std::make_shared<ModelCatalog>(ModelCatalog{{entry("big", "acme", 5)}, "big", {}});
    CatalogTree tree = mount_tree(catalog);
    ASSERT_TRUE(tree.mounted) << tree.mounted.error().to_string();
    // By the rule above there are now 2 candidates. The listing is built when asked for and shows
    // "small", but the notice was decided at mount time and stays absent.
    catalog->entries.push_back(entry("small", "acme", 1));

    const std::vector<std::string> listings = tree.listings();
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_NE(listings[0].find("  small — small model"), std::string::npos) << listings[0];
    EXPECT_EQ(tree.fragment(), std::nullopt);
}

// The missing seam must not count as an unmet requirement: mounting succeeds and the row has no
// effect on prompt or descriptions.
TEST(ModelCatalogRow, WithoutAModelsSeamTheRowMountsAndAddsNothing) {
    CatalogTree tree = mount_tree(nullptr);
    ASSERT_TRUE(tree.mounted) << tree.mounted.error().to_string();
    EXPECT_EQ(tree.fragment(), std::nullopt);
    EXPECT_TRUE(tree.listings().empty());
}

}  // namespace model_catalog_row_test
}  // namespace quorvel::harness
