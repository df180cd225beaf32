// The row catalogue: its order, the real rows wherever they exist, stand-ins that mount and fill
// nothing, host rows only with their bindings, and a second registration of a name.
#include "coding/on_harness/row_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "coding/on_harness/row_catalogue_standins.hpp"
#include "harness/fixture.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/session_row.hpp"
#include "host_layer_fixture.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness {
namespace {

std::vector<std::string> ids_of(const std::vector<std::shared_ptr<plexus::Plugin>>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.emplace_back(row->id());
    return ids;
}

const std::vector<std::string> kCodingCatalogue{
    "product-dirs", "tools", "system-prompt", "operations", "commands", "agents", "session", "task-specifications",
    "session-projection", "session-persistence-jsonl", "llm-openai-compat", "llm-quorvel-config", "llm-replay",
    "fs-local", "fs-readonly", "bash-local", "tool-fs-world", "tool-search-world", "opener-local", "tool-open-file",
    "tool-bash-world", "tool-fs", "tool-patch", "tool-search", "tool-ast-grep", "tool-bash", "skills",
    "skills-advert", "codeintel", "code-graph", "tool-web", "model-catalog", "llm-utility-selected", "memory", "mcp",
    "tool-report-finding", "subagent-in-process", "team-in-process", "tool-ask", "todo-reminder", "recall",
    "self-knowledge", "project-instructions", "persona-coding", "persona-security", "agent-loop", "tool-args-repair",
    "delegation-bounds", "sensitive-paths", "approval", "tool-result-cap", "tool-open-file-workspace",
    "tool-output-artifact", "tool-exec-parallel", "round-cap", "llm-retry", "llm-rate-limit", "compaction-overflow",
    "llm-request-timeout", "truncation-recovery", "reasoning-filter", "llm-stream-recovery", "image-budget",
    "compaction-tail", "compaction-summary", "reasoning-effort", "tool-loop-guard", "repeat-fuse", "tool-todo",
    "permissions", "skill-permissions", "plan-mode", "session-title-first-prompt", "session-title-model",
    "session-title-on-first-prompt", "llm-utility-openai-compat", "llm-utility-replay", "user-questions-unattended",
    "approval-interactive", "telemetry", "token-budget", "ui-oneshot", "ui-repl", "user-questions-terminal",
    "ui-quiet", "ui-jsonrpc", "ui-handle", "ui-handle-questions", "ui-web", "trace",
    "verify-cadence", "persona-quorvel", "execution-policy", "skill-catalog-inline", "skill-first", "datalog",
    "cc-hooks", "chat-options", "tool-session-reference", "tool-credential-shell", "tool-write-approval",
    "tool-bash-workspace", "tool-intent", "context-maintenance", "tool-code-review", "persona-review"};

std::vector<std::string> plus(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(RowCatalogue, OrderWithoutAndWithEveryBinding) {
    auto providers = std::make_shared<host_rows::ProviderTable>();
    EXPECT_EQ(ids_of(coding_catalogue({nullptr, providers, false})),
              plus(kCodingCatalogue, {"llm-injected", "session-native", "init", "rate-limit-coding",
                                      "builtin-tool-search"}));

    HostRowBindings b;
    b.present = testing::every_binding();
    b.session_store.emplace();
    b.hooks = std::make_shared<host_rows::HookRegistry>();
    b.middlewares = std::make_shared<host_rows::MiddlewareRegistry>();
    EXPECT_EQ(ids_of(coding_catalogue({&b, providers, true})),
              plus(kCodingCatalogue,
                   {"llm-injected", "session-store", "session-native", "worklog", "init", "tools-host", "kernel-hooks",
                    "rate-limit-coding", "kernel-middleware", "compaction-coding", "front-end-feed",
                    "llm-delegated-host", "team-progress", "native-compaction-checkpoint", "builtin-tool-search",
                    "mcp-host", "mcp-telemetry", "skills-host", "capability-commands", "config-file", "tool-web-keyed",
                    "host-tools", "cc-hooks-host", "session-context", "modes-host", "plan-mode-live", "grants-host",
                    "models-host"}));
}

TEST(RowCatalogue, HostRowsFollowTheirOwnBindingOnly) {
    struct Case {
        const char* row;
        std::function<void(HostRowBindings&, bool&)> set;
    };
    const std::vector<Case> cases{
        {"session-store", [](HostRowBindings& b, bool&) { b.session_store.emplace(); }},
        {"worklog", [](HostRowBindings& b, bool&) { b.session_store.emplace(); }},
        {"modes-host", [](HostRowBindings& b, bool&) { b.present.plan_mode = true; }},
        {"grants-host", [](HostRowBindings& b, bool&) { b.present.plan_mode = true; }},
        {"plan-mode-live", [](HostRowBindings& b, bool&) { b.present.plan_mode = true; }},
        {"tool-web-keyed", [](HostRowBindings& b, bool&) { b.present.keyed_web_search = true; }},
        {"kernel-hooks", [](HostRowBindings& b, bool&) { b.hooks = std::make_shared<host_rows::HookRegistry>(); }},
        {"kernel-middleware",
         [](HostRowBindings& b, bool&) { b.middlewares = std::make_shared<host_rows::MiddlewareRegistry>(); }},
        {"models-host", [](HostRowBindings&, bool& catalog) { catalog = true; }},
    };
    auto has = [](const std::vector<std::shared_ptr<plexus::Plugin>>& rows, const char* id) {
        return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r->id() == id; });
    };
    for (const Case& c : cases) {
        HostRowBindings without;
        EXPECT_FALSE(has(coding_catalogue({&without, nullptr, false}), c.row)) << c.row;
        HostRowBindings with;
        bool catalog = false;
        c.set(with, catalog);
        EXPECT_TRUE(has(coding_catalogue({&with, nullptr, catalog}), c.row)) << c.row;
    }
}

// A row that exists is never shadowed by a stand-in, and every stand-in names a catalogue row.
TEST(RowCatalogue, RealRowsWhereverTheyExistAndStandInsOnlyForTheRest) {
    HostRowBindings b;
    b.hooks = std::make_shared<host_rows::HookRegistry>();
    b.middlewares = std::make_shared<host_rows::MiddlewareRegistry>();
    b.present = testing::every_binding();
    b.session_store.emplace();
    std::set<std::string> catalogue;
    for (const auto& row : coding_catalogue({&b, nullptr, true})) {
        catalogue.emplace(row->id());
        EXPECT_EQ(row->description() == kStandInDescription, row_not_built_yet(row->id())) << row->id();
    }
    for (std::string_view id : kRowsNotBuiltYet) EXPECT_TRUE(catalogue.contains(std::string(id))) << id;
    for (const auto& row : harness::policy::loop_policy_rows()) {
        EXPECT_TRUE(catalogue.contains(std::string(row->id()))) << row->id();
        EXPECT_FALSE(row_not_built_yet(row->id())) << row->id();
    }
    for (const char* id : {"persona-quorvel", "agent-loop", "llm-injected", "kernel-hooks", "kernel-middleware",
                           "ui-handle", "product-dirs", "session-store", "session-native"})
        EXPECT_FALSE(row_not_built_yet(id)) << id;
    EXPECT_EQ(standin_row("no-such-row"), nullptr);
}

TEST(RowCatalogue, EveryStandInMountsAndFillsNothing) {
    plexus::PluginRegistry registry;
    std::vector<plexus::RowEntry> entries;
    for (std::string_view id : kRowsNotBuiltYet) {
        plexus::plugin::register_plugin(registry, standin_row(id));
        entries.push_back({std::string(id), std::string(id), {}, false});
    }
    plexus::App app = plexus::context::new_root_context(std::move(registry), entries);
    auto mounted = harness::testing::run_async(plexus::mount_rows(app, entries));
    ASSERT_TRUE(mounted) << mounted.error().to_string();
    EXPECT_EQ(app.mounted.size(), kRowsNotBuiltYet.size());
    EXPECT_TRUE(app.pending.empty());
    EXPECT_TRUE(plexus::service::visible_seams(*app.core, plexus::kRootRealm).empty());
}

TEST(RowCatalogueDeathTest, ANameRegisteredTwiceStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CatalogueInputs inputs{nullptr, std::make_shared<host_rows::ProviderTable>(), false};
    plexus::PluginRegistry registry;
    register_coding_rows(registry, inputs);
    EXPECT_EQ(registry.plugins.size(), kCodingCatalogue.size() + 5);
    EXPECT_DEATH(register_coding_rows(registry, inputs), "plugin `product-dirs` registered twice");

    plexus::PluginRegistry holding_session;
    plexus::plugin::register_plugin(holding_session, harness::session_row::plugin());
    EXPECT_DEATH(register_coding_rows(holding_session, inputs), "plugin `session` registered twice");
}

}  // namespace
}  // namespace quorvel::coding::on_harness
