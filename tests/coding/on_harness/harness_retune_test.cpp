// Retuning a live coding tree: the plan of rows to withdraw and mount, and a mounted tree moved onto
// another model, the same model again and the signed-out placeholder.
#include "coding/on_harness/harness_retune.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/start_options.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

using RetuneIds = std::vector<std::string>;

// Tests how a live tree moves from one set of rows to another with as few remounts as possible.
// The plan test compares two lists of entries made by this helper, where `value` gives a row a
// config that can differ. LiveTree assembles and mounts a real tree in SetUp, and its tests then
// run retunes that leave their outcome in the shared `live` member, so each retune starts from the
// state the one before it left. The last test uses an assembly without retune support and expects
// the entries to stay as they were.
plexus::RowEntry retune_entry(std::string id, std::string plugin, bool disabled = false, std::string value = "") {
    plexus::RowEntry entry{std::move(id), std::move(plugin), {}, disabled};
    if (!value.empty()) {
        toml::Value table = toml::Value::make_inline_table();
        table.insert("v", toml::Value::make_string(value));
        entry.config = plexus::RowConfig(std::make_shared<const toml::Value>(std::move(table)));
    }
    return entry;
}

RetuneIds ids_of(const std::vector<plexus::RowEntry>& entries) {
    RetuneIds ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

TEST(HarnessRetune, PlanWithdrawsAndMountsOnlyWhatChanged) {
    // `retuned` will differ only in its config and `new-kind` only in its plugin; either
    // difference is enough to withdraw the row and mount it again.
    const std::vector<plexus::RowEntry> live = {
        retune_entry("same", "p"),         retune_entry("retuned", "p", false, "old"),
        retune_entry("gone", "p"),         retune_entry("now-off", "p"),
        retune_entry("was-off", "p", true), retune_entry("new-kind", "p"),
        retune_entry("off-both", "p", true),
    };
    // `same` moves from first to third place and still appears in neither list, so position alone
    // causes no remount.
    const std::vector<plexus::RowEntry> wanted = {
        retune_entry("added", "p"),        retune_entry("new-kind", "q"),
        retune_entry("same", "p"),         retune_entry("was-off", "p"),
        retune_entry("retuned", "p", false, "new"), retune_entry("now-off", "p", true),
        retune_entry("off-both", "p", true),
    };
    const RetunePlan plan = plan_retune(live, wanted);
    // Withdrawals follow the live order. `was-off` is missing because a disabled row was never
    // mounted, and `off-both` needs nothing on either side.
    EXPECT_EQ(plan.withdraw, (RetuneIds{"retuned", "gone", "now-off", "new-kind"}));
    EXPECT_EQ(ids_of(plan.mount), (RetuneIds{"added", "new-kind", "was-off", "retuned"})) << "in the new order";
    EXPECT_TRUE(plan_retune(live, live).withdraw.empty());
    EXPECT_TRUE(plan_retune(live, live).mount.empty());
}

class LiveTree : public ::testing::Test {
protected:
    void SetUp() override {
        config.settings.working_dir = scratch / "wd";
        config.settings.product_dirs.user_data_dir = scratch / "home";
        std::filesystem::create_directories(config.settings.working_dir);
        // A throwaway assembly builds the tree once just to fill `names`, from which the inert
        // catalogue for the real assembly is made; the build's own result is not needed.
        CodingAssembly bare(HarnessOptions{}, nullptr, nullptr);
        plexus::App names;
        (void)build_coding_app(bare, parts, config, start, names);
        assembly = std::make_unique<CodingAssembly>(HarnessOptions{}, inert_catalogue_for(names), nullptr);
        auto bindings = assembly->assemble_coding_harness(parts, config, start);
        // The lines below dereference `bindings`, and a fatal failure in SetUp also keeps
        // googletest from running the test body.
        ASSERT_TRUE(bindings) << bindings.error().message();
        auto resolved = assembly->mount_host_rows(*bindings, no_host_interface(), named_provider("m1"));
        ASSERT_TRUE(resolved) << resolved.error().message();
        live.app = std::make_shared<plexus::App>(std::move(*resolved));
        // Shares the bindings' own provider table, so the tests see the same entries the host rows
        // were given.
        live.providers = (*bindings)->provider_table;
        // Mounts just the enabled entries, the same set expect_every_enabled_row_mounted checks
        // later.
        auto mounted = runtime.block_on(plexus::mount_rows(*live.app, plexus::enabled_entries(*live.app)));
        ASSERT_TRUE(mounted) << mounted.error().message();
    }

    // Blocks until the whole retune has finished, so assertions after it see the settled tree.
    Result<RetunePlan> retune(std::shared_ptr<capabilities::provider::Provider> provider) {
        return runtime.block_on(retune_live_harness(*assembly, live, parts, config, start, std::move(provider)));
    }

    // Reads the entries as they stand now, so call it after a retune. It checks one direction
    // only: a disabled row that stayed mounted would not be noticed.
    void expect_every_enabled_row_mounted() {
        for (const auto& entry : plexus::enabled_entries(*live.app))
            EXPECT_TRUE(live.app->mounted.contains(entry.id)) << entry.id;
    }

    quorvel::testing::ScratchDir scratch;
    runtime::RuntimeConfig config;
    runtime::StartOptions start;
    parts::RuntimeParts parts;
    std::unique_ptr<CodingAssembly> assembly;
    LiveHarness live;
    // Members are destroyed in reverse order, so the runtime goes first, while the tree, the
    // assembly and the scratch directory still exist.
    async::Runtime runtime;
};

TEST_F(LiveTree, ANewModelRemountsOnlyTheRowsThatNameItOrItsProvider) {
    auto plan = retune(named_provider("m2"));
    ASSERT_TRUE(plan) << plan.error().message();
    // The model's name is part of the persona row's config and the provider belongs to `llm`, so
    // these two rows change and the rest stay mounted.
    EXPECT_EQ(plan->withdraw, (RetuneIds{"llm", "persona-quorvel"}));
    EXPECT_EQ(ids_of(plan->mount), (RetuneIds{"llm", "persona-quorvel"}));
    EXPECT_EQ(config_string(*live.app, "persona-quorvel", "model"), "m2");
    expect_every_enabled_row_mounted();
    // SetUp's provider was stored as `gen-0` and this retune's as `gen-1`; the old key must be
    // gone so that the table doesn't hold on to replaced providers.
    EXPECT_EQ(live.providers->find("gen-0"), nullptr) << "the old provider is let go";
    ASSERT_NE(live.providers->find("gen-1"), nullptr);
    EXPECT_EQ(live.providers->find("gen-1")->model(), "m2");

    // named_provider makes a new object with the same model name, so the persona row's config is
    // equal to the live one and stays mounted.
    auto again = retune(named_provider("m2"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->withdraw, (RetuneIds{"llm"})) << "only the provider's row follows a new provider object";

    // Signing out is also a retune: the placeholder takes the model's place in the persona row,
    // and the tree stays fully mounted.
    auto signed_out = runtime.block_on(retune_signed_out(*assembly, live, parts, config, start));
    ASSERT_TRUE(signed_out) << signed_out.error().message();
    EXPECT_EQ(config_string(*live.app, "persona-quorvel", "model"), "(signed out)");
    expect_every_enabled_row_mounted();
}

TEST(HarnessRetune, AnAssemblyThatCannotRetuneFailsWithoutTouchingTheTree) {
    // Overrides nothing about retuning, so the call below meets the base class's own answer, which
    // must be a failure.
    class NoRetune final : public CodingHarnessAssembly {
    public:
        Result<std::shared_ptr<HostBindings>> assemble_coding_harness(const parts::RuntimeParts&,
                                                                      const runtime::RuntimeConfig&,
                                                                      const runtime::StartOptions&) override {
            return std::make_shared<HostBindings>();
        }
        Result<plexus::App> mount_host_rows(std::shared_ptr<HostBindings>, const HostInterface&,
                                            std::shared_ptr<capabilities::provider::Provider>) override {
            return plexus::App{};
        }
    };
    NoRetune assembly;
    LiveHarness live{std::make_shared<plexus::App>(), std::make_shared<host_rows::ProviderTable>()};
    // An entry that a retune would have to drop or replace, so any edit made before the failure
    // would show in the list.
    live.app->entries = {retune_entry("kept", "p")};
    async::Runtime runtime;
    auto plan = runtime.block_on(retune_live_harness(assembly, live, parts::RuntimeParts{}, runtime::RuntimeConfig{},
                                                     runtime::StartOptions{}, named_provider("m")));
    ASSERT_FALSE(plan);
    EXPECT_EQ(ids_of(live.app->entries), (RetuneIds{"kept"}));
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
