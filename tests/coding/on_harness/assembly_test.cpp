// Assembling and resolving the coding tree: the embedded layers, the runtime patches, the
// configuration layers, the extra rows and the signed-out validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "assembly_fixture.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/on_harness/placeholders.hpp"
#include "coding/on_harness/layers/embedded_layers.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/start_options.hpp"
#include "plexus/core.hpp"
#include "plexus/registry.hpp"
#include "plexus/row_tree.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;
using Ids = std::vector<std::string>;

// Checks what the coding tree looks like once its layers are applied, with no row mounted. One
// test applies the embedded layer texts by hand, the others mostly fill TreeInputs, call
// resolve_tree and read the entries of the App, and the last goes through build_coding_app with a
// runtime configuration. Each test gets its own scratch checkout, created on disk, and a home path
// that is named but not created here. The inputs are a member, so a test can change them and
// resolve again.
class AssembledTree : public ::testing::Test {
protected:
    ScratchDir scratch;
    TreeInputs in;

    void SetUp() override {
        in.working_dir = scratch / "wd";
        in.home = scratch / "home";
        fs::create_directories(in.working_dir);
    }
};

TEST(EmbeddedLayers, ResolveOnTheirOwnWithTheDormantRowsDisabled) {
    std::vector<plexus::RowEntry> entries;
    // Both texts are applied in order to the same vector, so the second layer can patch rows the
    // first inserted. A failure to parse or apply either one ends the test.
    for (std::string_view text : {layers::base_tree_text(), layers::coding_layer_first_text()}) {
        auto ops = plexus::row_tree::parse_layer(text);
        ASSERT_TRUE(ops) << ops.error().message();
        ASSERT_TRUE(plexus::row_tree::apply_ops(entries, *ops));
    }
    // 71 entries, with disabled rows counted too. A row added to one of the texts changes this sum
    // and the one after the second coding layer.
    ASSERT_EQ(entries.size(), 33U + 38U);
    Ids dormant;
    for (const auto& entry : entries)
        if (entry.disabled) dormant.push_back(entry.id);
    // `dormant` keeps the order of the entries, so moving a disabled row within the layers fails
    // this check even when the set of ids is the same.
    EXPECT_EQ(dormant, (Ids{"session-persistence-jsonl", "tool-fs", "tool-search", "tool-bash", "models-host",
                            "llm-utility-selected", "todo-reminder", "mcp", "approval", "approval-interactive",
                            "plan-mode", "cc-hooks", "trace", "user-questions-unattended", "telemetry"}));
    // These rows are checked by position, so a row inserted ahead of them shifts the indexes.
    EXPECT_EQ(entries[11].id, "llm");
    EXPECT_EQ(entries[11].plugin, "llm-quorvel-config");
    EXPECT_EQ(entries[12].plugin, "fs-local");
    EXPECT_EQ(entries[13].plugin, "bash-local");
    const auto round_cap = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.id == "round-cap"; });
    ASSERT_NE(round_cap, entries.end());
    EXPECT_EQ(round_cap->config.table()->find("max_rounds")->as_int64(), 0) << "the coding agent has no budget";
    EXPECT_EQ(round_cap->config.table()->find("max_seconds"), nullptr) << "a patch replaces the whole table";

    // This layer's text goes through fill_placeholders before it is parsed, here with default
    // values, and is applied on top of the 71 entries already built.
    auto second = plexus::row_tree::parse_layer(fill_placeholders(layers::coding_layer_second_text(), {}));
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(plexus::row_tree::apply_ops(entries, *second));
    // 71 + 17 - 1 = 87 entries.
    EXPECT_EQ(entries.size(), 33U + 38U + 17U - 1U) << "skills-advert removed, persona-coding absent";
    EXPECT_EQ(entries.back().id, "ui-handle");
}

TEST_F(AssembledTree, RuntimePatchesPointLlmAtTheInjectedProvider) {
    std::shared_ptr<host_rows::ProviderTable> providers;
    // The registrar runs inside resolve_tree. Keeping its shared table lets the test look up the
    // provider afterwards. It registers no plugin, and resolving succeeds all the same.
    in.catalogue = [&](plexus::PluginRegistry&, const HostBindings&, auto table, bool) { providers = table; };
    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();

    const plexus::RowEntry* llm = find_entry(*app, "llm");
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->plugin, "llm-injected");
    const auto provider_id = config_string(*app, "llm", "provider_id");
    ASSERT_TRUE(provider_id);
    // Just the prefix of the id is fixed. The test takes the full id from the row and looks it up
    // in the table, which shows that the row and the table agree.
    EXPECT_TRUE(provider_id->starts_with("gen-")) << *provider_id;
    ASSERT_NE(providers, nullptr);
    ASSERT_NE(providers->find(*provider_id), nullptr);
    EXPECT_EQ(providers->find(*provider_id)->model(), "test-model");

    EXPECT_EQ(config_value(*app, "agent-loop", "max_rounds")->as_int64(), 0);
    EXPECT_EQ(config_string(*app, "product-dirs", "user"), in.home.string());
    EXPECT_EQ(config_string(*app, "product-dirs", "project_dir_name"), ".quorvel");
    EXPECT_EQ(config_string(*app, "persona-quorvel", "model"), "test-model");
    EXPECT_EQ(find_entry(*app, "skills-advert"), nullptr);
}

TEST_F(AssembledTree, TheCatalogueEnablesModelsHostAndTheUtilityModel) {
    for (bool with_catalog : {false, true}) {
        in.with_catalog = with_catalog;
        // Starts as the opposite of the expected value, so the last check also fails when the
        // registrar is not called.
        bool told = !with_catalog;
        in.catalogue = [&](plexus::PluginRegistry&, const HostBindings&, auto, bool with_models_host) {
            told = with_models_host;
        };
        auto app = resolve_tree(in);
        ASSERT_TRUE(app) << app.error().message();
        EXPECT_EQ(find_entry(*app, "models-host")->disabled, !with_catalog);
        EXPECT_EQ(find_entry(*app, "llm-utility-selected")->disabled, !with_catalog);
        EXPECT_EQ(told, with_catalog);
    }
}

// The host's Exa key travels with the keyed twin of the web row; without a key the plain row stays.
TEST_F(AssembledTree, AnExaKeyPutsTheKeyedWebRowInTheWebRowsPlace) {
    // Each half is looked at twice: assemble shows the key and its flag in the bindings, while
    // resolve_tree assembles anew and shows which plugin the row ended up with.
    in.host_layer = builtin_host_layer();
    auto plain = assemble(in);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_FALSE((*plain)->host.present.keyed_web_search);
    auto plain_tree = resolve_tree(in);
    ASSERT_TRUE(plain_tree) << plain_tree.error().message();
    ASSERT_NE(find_entry(*plain_tree, "tool-web"), nullptr);
    EXPECT_EQ(find_entry(*plain_tree, "tool-web")->plugin, "tool-web");

    in.web_search_key = config::Secret("exa-host-key");
    auto keyed = assemble(in);
    ASSERT_TRUE(keyed) << keyed.error().message();
    EXPECT_TRUE((*keyed)->host.present.keyed_web_search);
    EXPECT_EQ((*keyed)->host.web_search_key, std::optional<config::Secret>(config::Secret("exa-host-key")));
    auto keyed_tree = resolve_tree(in);
    ASSERT_TRUE(keyed_tree) << keyed_tree.error().message();
    // The entry keeps its id `tool-web`; the plugin behind it is what changes.
    EXPECT_EQ(find_entry(*keyed_tree, "tool-web")->plugin, "tool-web-keyed");
}

TEST_F(AssembledTree, PersonaToolsOffAndExtraLayersStackAfterTheHostLayer) {
    in.options.product = "Prod";
    in.options.provider = "Plat";
    in.options.prompt_overrides.append = "be brief";
    in.options.tools = false;
    // Name and configuration are left unset, so the patch does nothing but set `disabled` to false
    // on a row that the embedded layers leave dormant.
    plexus::EntryOp enable_plan{plexus::EntryOp::Patch{"plan-mode", std::nullopt, false, std::nullopt}};
    in.options.extra_layers.push_back({enable_plan});
    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();

    EXPECT_EQ(config_string(*app, "persona-quorvel", "product"), "Prod");
    EXPECT_EQ(config_string(*app, "persona-quorvel", "provider"), "Plat");
    const toml::Value* overrides = config_value(*app, "persona-quorvel", "prompt_overrides");
    ASSERT_NE(overrides, nullptr);
    EXPECT_EQ(overrides->find("append")->text, "be brief");
    EXPECT_EQ(overrides->find("replace"), nullptr);
    const toml::Value* exclude = config_value(*app, "tools", "exclude");
    ASSERT_NE(exclude, nullptr);
    ASSERT_EQ(exclude->items.size(), 1U);
    EXPECT_EQ(exclude->items[0].text, "*");
    EXPECT_FALSE(find_entry(*app, "plan-mode")->disabled);

    // Resolving again from the same inputs shows that the `exclude` key came from the tools option
    // and does not linger once tools are back on.
    in.options.tools = true;
    in.options.extra_layers.clear();
    auto with_tools = resolve_tree(in);
    ASSERT_TRUE(with_tools);
    EXPECT_EQ(config_value(*with_tools, "tools", "exclude"), nullptr);
}

TEST_F(AssembledTree, ExtraLayerChangesFollowTheFrameworksRules) {
    in.options.extra_layers.push_back({plexus::EntryOp{plexus::EntryOp::Remove{"no-such-row"}}});
    EXPECT_TRUE(resolve_tree(in)) << "removing an absent id is silent";

    // The Remove layer from above is still in the list. The same absent id that a removal passes
    // over is an error for a patch.
    in.options.extra_layers.push_back(
        {plexus::EntryOp{plexus::EntryOp::Patch{"no-such-row", std::nullopt, true, std::nullopt}}});
    auto failed = resolve_tree(in);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("patch targets row `no-such-row`, which no earlier layer inserted"),
              std::string::npos)
        << failed.error().message();
}

TEST_F(AssembledTree, ExtraRowsAreRefusedWhenTheirNameIsTaken) {
    struct Case {
        std::vector<std::string> extra;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases{
        {{"host-a", "host-b"}, ""},
        {{"host-a", "host-a"},
         "host plugin `host-a` is registered twice; each plugin name is registered once and mounted on as many rows "
         "as the layers insert"},
        {{"host-a", "memory"},
         "host plugin `memory` is already in the coding catalog; to replace that row, patch it to a plugin with a "
         "different name rather than registering a second `memory`"},
    };
    // Gives the catalogue one plugin, so the third case has a name to clash with. The second case
    // clashes within the extra rows themselves.
    in.catalogue = [](plexus::PluginRegistry& registry, const HostBindings&, auto, bool) {
        plexus::plugin::register_plugin(registry, inert_row("memory"));
    };
    for (const Case& c : cases) {
        // The cases share one set of inputs. Without this the third case would still carry the two
        // `host-a` rows of the second and fail for the wrong reason.
        in.options.extra_rows.clear();
        for (const auto& name : c.extra) in.options.extra_rows.push_back(inert_row(name));
        auto app = resolve_tree(in);
        if (c.error.empty()) {
            ASSERT_TRUE(app) << app.error().message();
            // Accepted extra rows end up in the registry of the resolved app, under their own
            // names.
            for (const auto& name : c.extra) EXPECT_NE(plexus::plugin::find(app->core->registry, name), nullptr);
        } else {
            ASSERT_FALSE(app);
            EXPECT_EQ(app.error().message(), c.error);
        }
    }
}

TEST_F(AssembledTree, SignedOutValidationReportsTheFirstUnregisteredPluginAndMountsNothing) {
    runtime::RuntimeConfig config;
    config.settings.working_dir = in.working_dir;
    config.settings.product_dirs.user_data_dir = in.home;
    runtime::StartOptions start;

    // With null in place of a catalogue nothing gets registered, so validation stops at the first
    // entry whose plugin it looks for.
    CodingAssembly bare(HarnessOptions{}, nullptr, nullptr);
    plexus::App app;
    auto checked = build_coding_app(bare, parts::RuntimeParts{}, config, start, app);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "entry `product-dirs` names plugin `product-dirs`, which is not in the registry");
    EXPECT_TRUE(app.mounted.empty());
    EXPECT_EQ(config_string(app, "persona-quorvel", "model"), std::nullopt) << "no configured model";

    // The failed check still left the resolved entries in `app`, and the registrar is built from
    // them: with an inert plugin for each name, the same configuration passes.
    CodingAssembly full(HarnessOptions{}, inert_catalogue_for(app), nullptr);
    plexus::App validated;
    ASSERT_TRUE(build_coding_app(full, parts::RuntimeParts{}, config, start, validated));
    EXPECT_TRUE(validated.mounted.empty());

    // The built-in assembly has to validate with its own catalogue, with no inert rows to help.
    auto builtin = coding_assembly(HarnessOptions{});
    plexus::App default_tree;
    auto default_checked = build_coding_app(*builtin, parts::RuntimeParts{}, config, start, default_tree);
    EXPECT_TRUE(default_checked) << default_checked.error().message();
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
