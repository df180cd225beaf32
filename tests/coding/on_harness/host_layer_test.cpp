// The host layer: each change by its binding, the fixed order, the datalog row, the named hook and
// middleware rows, the host patches last, and the layer applied over a coding-shaped tree.
#include "coding/on_harness/host_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/toml/value.hpp"
#include "coding/on_harness/host_layer_todo.hpp"
#include "host_layer_fixture.hpp"

namespace quorvel::coding::on_harness {
namespace {

// One line per edit: "insert <id> <- <plugin>", "swap <id> -> <plugin>", "enable <id>", "disable <id>".
std::vector<std::string> lines_of(const std::vector<plexus::EntryOp>& ops) {
    std::vector<std::string> out;
    for (const plexus::EntryOp& op : ops) {
        if (const auto* insert = std::get_if<plexus::EntryOp::Insert>(&op.op)) {
            // One insert can carry several entries, and each gets its own line.
            for (const plexus::RowEntry& e : insert->entries) out.push_back("insert " + e.id + " <- " + e.plugin);
        } else if (const auto* patch = std::get_if<plexus::EntryOp::Patch>(&op.op)) {
            // A single patch can yield up to three lines, in this order, so a "swap" followed by
            // an "enable" for one id may come from one edit or two.
            if (patch->name) out.push_back("swap " + patch->id + " -> " + *patch->name);
            // The flag is an optional bool: unset leaves the row's state alone and gives no line,
            // while a set `false` means "enable".
            if (patch->disabled) out.push_back((*patch->disabled ? "disable " : "enable ") + patch->id);
            // No list in these tests expects a "configure" line, so a layer that began to patch a
            // config would fail them.
            if (patch->config) out.push_back("configure " + patch->id);
        } else {
            // `std::get` throws if the edit is of some further kind, so a new kind can't slip
            // through as a removal.
            out.push_back("remove " + std::get<plexus::EntryOp::Remove>(op.op).id);
        }
    }
    return out;
}

// The edits the layer makes even with no binding at all, in their order.
const std::vector<std::string> kAlways{"swap session -> session-native", "insert init <- init",
                                       "insert builtin-tool-search <- builtin-tool-search"};

std::vector<std::string> without_always(std::vector<std::string> lines) {
    // Matches whole lines wherever they stand, so a case can list just its own changes. The place
    // of these lines among the others is checked by the full-order test instead.
    std::erase_if(lines,
                  [](const std::string& l) { return std::find(kAlways.begin(), kAlways.end(), l) != kAlways.end(); });
    return lines;
}

TEST(HostLayer, EachBindingBringsExactlyItsChanges) {
    // Compared without filtering, so this is where the unconditional edits themselves are checked.
    EXPECT_EQ(lines_of(host_layer(HostRowBindings{}, "/w", "m")), kAlways);

    struct Case {
        const char* binding;
        // Turns on a single binding in otherwise empty bindings.
        std::function<void(HostRowBindings&)> set;
        // The expected lines in the order they are emitted, without those in `kAlways`. An empty
        // list means the binding changes nothing by itself, as with a hook registry that holds no
        // hooks.
        std::vector<std::string> changes;
    };
    // Bindings differ in the kind of change they bring. Some swap the plugin of a row the tree
    // already has, some also enable a row that starts off, and others insert a row of their own.
    // `skills` reaches a second row as well, because it disables `skill-catalog-inline`.
    const std::vector<Case> cases{
        {"session store", [](HostRowBindings& b) { b.session_store.emplace(); },
         {"swap session-persistence-jsonl -> session-store", "enable session-persistence-jsonl",
          "insert worklog <- worklog"}},
        {"plan mode", [](HostRowBindings& b) { b.present.plan_mode = true; },
         {"swap plan-mode -> plan-mode-live", "enable plan-mode", "insert modes-host <- modes-host",
          "insert grants-host <- grants-host"}},
        {"hooks engine", [](HostRowBindings& b) { b.present.hooks_engine = true; },
         {"swap cc-hooks -> cc-hooks-host", "enable cc-hooks"}},
        {"project instructions", [](HostRowBindings& b) { b.present.project_instructions = true; },
         {"swap project-instructions -> session-context"}},
        {"host tools", [](HostRowBindings& b) { b.present.host_tools = true; }, {"insert host-tools <- host-tools"}},
        {"skills", [](HostRowBindings& b) { b.present.skills = true; },
         {"swap skills -> skills-host", "disable skill-catalog-inline"}},
        {"tool registry", [](HostRowBindings& b) { b.present.tool_registry = true; }, {"swap tools -> tools-host"}},
        {"capability commands", [](HostRowBindings& b) { b.present.capability_commands = true; },
         {"insert capability-commands <- capability-commands"}},
        {"mcp", [](HostRowBindings& b) { b.present.mcp = true; }, {"swap mcp -> mcp-host", "enable mcp"}},
        {"mcp telemetry", [](HostRowBindings& b) { b.present.mcp_telemetry = true; },
         {"insert mcp-telemetry <- mcp-telemetry"}},
        {"delegated model host", [](HostRowBindings& b) { b.present.delegated_model_host = true; },
         {"insert llm-delegated-host <- llm-delegated-host"}},
        {"team progress", [](HostRowBindings& b) { b.present.team_progress = true; },
         {"insert team-progress <- team-progress"}},
        {"native compaction checkpoint", [](HostRowBindings& b) { b.present.native_compaction_checkpoint = true; },
         {"insert native-compaction-checkpoint <- native-compaction-checkpoint"}},
        {"compaction replacement", [](HostRowBindings& b) { b.present.compaction_replacement = true; },
         {"swap compaction-tail -> compaction-coding"}},
        {"config file", [](HostRowBindings& b) { b.present.config_file = true; },
         {"insert config-file <- config-file"}},
        {"keyed web search", [](HostRowBindings& b) { b.present.keyed_web_search = true; },
         {"swap tool-web -> tool-web-keyed"}},
        {"front-end feed", [](HostRowBindings& b) { b.present.front_end_feed = true; },
         {"insert front-end-feed <- front-end-feed"}},
        {"datalog", [](HostRowBindings& b) { b.datalog = DatalogBinding{}; }, {"insert datalog <- datalog"}},
        {"empty hook registry", [](HostRowBindings& b) { b.hooks = std::make_shared<host_rows::HookRegistry>(); }, {}},
        {"host patches",
         [](HostRowBindings& b) {
             // The two unset optionals leave those parts of the row alone and give no line; the
             // last field is the new plugin name, hence the single "swap".
             b.host_patches.push_back({plexus::EntryOp::Patch{"permissions", std::nullopt, std::nullopt,
                                                              std::string("kernel-middleware")}});
         },
         {"swap permissions -> kernel-middleware"}},
    };
    for (const Case& c : cases) {
        // New bindings for each case, so nothing set by an earlier one carries over.
        HostRowBindings bindings;
        c.set(bindings);
        EXPECT_EQ(without_always(lines_of(host_layer(bindings, "/w", "m"))), c.changes) << c.binding;
    }
}

TEST(HostLayer, EveryBindingPresentGivesTheChangesInTheirOrder) {
    HostRowBindings b;
    // Covers only the flags. The session store, datalog, the two registries and the host patches
    // are separate members and are set one by one below.
    b.present = testing::every_binding();
    b.session_store.emplace();
    b.datalog = DatalogBinding{"/logs"};
    b.hooks = std::make_shared<host_rows::HookRegistry>();
    for (const char* name : {"todo", "status-reminder"}) b.hooks->insert(name, std::make_shared<kernel::Hook>());
    b.middlewares = std::make_shared<host_rows::MiddlewareRegistry>();
    for (const char* name : {"tool-telemetry", "permission-rules", "git-push-label"})
        b.middlewares->insert(name, std::make_shared<kernel::ToolMiddleware>());
    // This middleware is still registered but must get no row here, so the expected list has rows
    // for the other two only.
    b.middlewares->mark_mounted_elsewhere("permission-rules");
    // Host patches come after every edit of the layer itself, so a host can change or remove what
    // the layer has just put in.
    b.host_patches.push_back({plexus::EntryOp::Remove{"trace"}});

    // The single-binding cases show only the order within one binding; this list fixes the order
    // between them. For example, `worklog` belongs to the session store but comes after
    // `capability-commands`, well away from the store's own swap. Adding a change to the layer
    // means adding its line here at the right place.
    EXPECT_EQ(lines_of(host_layer(b, "/w", "m")),
              (std::vector<std::string>{
                  "swap session -> session-native",
                  "swap session-persistence-jsonl -> session-store", "enable session-persistence-jsonl",
                  "swap plan-mode -> plan-mode-live", "enable plan-mode", "insert modes-host <- modes-host",
                  "insert grants-host <- grants-host",
                  "swap cc-hooks -> cc-hooks-host", "enable cc-hooks",
                  "swap project-instructions -> session-context",
                  "insert host-tools <- host-tools",
                  "swap skills -> skills-host", "disable skill-catalog-inline",
                  "swap tools -> tools-host",
                  "insert capability-commands <- capability-commands",
                  "insert worklog <- worklog",
                  "insert init <- init",
                  "insert builtin-tool-search <- builtin-tool-search",
                  "swap mcp -> mcp-host", "enable mcp",
                  "insert mcp-telemetry <- mcp-telemetry",
                  "insert llm-delegated-host <- llm-delegated-host",
                  "insert team-progress <- team-progress",
                  "insert native-compaction-checkpoint <- native-compaction-checkpoint",
                  "swap compaction-tail -> compaction-coding",
                  "insert config-file <- config-file",
                  "swap tool-web -> tool-web-keyed",
                  "insert front-end-feed <- front-end-feed",
                  "insert datalog <- datalog",
                  "insert kernel-hooks-status-reminder <- kernel-hooks",
                  "insert kernel-hooks-todo <- kernel-hooks",
                  "insert kernel-middleware-git-push-label <- kernel-middleware",
                  "insert kernel-middleware-tool-telemetry <- kernel-middleware",
                  "remove trace",
              }));
}

// Returns a reference into `ops`, so the caller must keep that vector alive and unchanged while
// using the entry.
const plexus::RowEntry& datalog_of(const std::vector<plexus::EntryOp>& ops) {
    for (const plexus::EntryOp& op : ops)
        if (const auto* insert = std::get_if<plexus::EntryOp::Insert>(&op.op))
            for (const plexus::RowEntry& e : insert->entries)
                if (e.id == "datalog") return e;
    // Googletest reports the exception as a failure of the calling test, so callers need no null
    // check.
    throw std::runtime_error("no datalog entry");
}

TEST(HostLayer, DatalogRowCarriesTheWorkingDirectoryModelAndOnlyAConfiguredDirectory) {
    // Quotes, a backslash, a newline and non-ASCII letters would need escaping if the config were
    // pasted together as TOML text; the value must come back exactly as it went in.
    const std::string odd_dir = "/w/quote\" back\\slash\nünï";
    HostRowBindings b;
    b.datalog = DatalogBinding{};
    // Held in a named variable because `config` below points into one of its entries; a temporary
    // would be gone by then.
    std::vector<plexus::EntryOp> ops = host_layer(b, odd_dir, "model \"x\"");
    const toml::Value* config = datalog_of(ops).config.table();
    ASSERT_NE(config, nullptr);
    ASSERT_NE(config->find("working_dir"), nullptr);
    EXPECT_EQ(config->find("working_dir")->text, odd_dir);
    EXPECT_EQ(config->find("model")->text, "model \"x\"");
    // With no directory configured the key is left out altogether, not written as an empty string.
    EXPECT_EQ(config->find("dir"), nullptr);

    b.datalog = DatalogBinding{"/var/datalog"};
    // Replaces the entries that `config` was read from, so the checks after this look the row up
    // again.
    ops = host_layer(b, "/w", "m");
    ASSERT_NE(datalog_of(ops).config.table()->find("dir"), nullptr);
    EXPECT_EQ(datalog_of(ops).config.table()->find("dir")->text, "/var/datalog");
}

// The edits land on the ids a coding tree has: every patch finds its row, the flags end as meant.
TEST(HostLayer, AppliesOverACodingShapedTree) {
    // Uses the id as the plugin name too, so a swapped plugin stands out in the result as a name
    // that differs from its id.
    auto entry = [](std::string id, bool disabled = false) {
        return plexus::RowEntry{id, id, {}, disabled};
    };
    // The rows marked `true` start disabled. `datalog` is among them to show what happens when the
    // layer inserts an id that the tree already has.
    std::vector<plexus::RowEntry> tree{entry("session"), entry("session-persistence-jsonl", true),
                                       entry("plan-mode", true), entry("cc-hooks", true),
                                       entry("project-instructions"), entry("skills"),
                                       entry("skill-catalog-inline"), entry("tools"), entry("mcp", true),
                                       entry("compaction-tail"), entry("tool-web"), entry("datalog", true)};
    HostRowBindings b;
    HostPresence& p = b.present;
    b.session_store.emplace();
    // Just the bindings that patch existing rows are set here, together with the session store and
    // datalog. Those that only insert a row, such as `host_tools`, stay off.
    p.plan_mode = p.hooks_engine = p.project_instructions = p.skills = p.tool_registry = true;
    p.mcp = p.compaction_replacement = p.keyed_web_search = true;
    b.datalog = DatalogBinding{};
    // Edits `tree` in place; the result must be checked before the rows are read, since a failed
    // edit would leave no meaningful tree to compare.
    ASSERT_TRUE(plexus::row_tree::apply_ops(tree, host_layer(b, "/w", "m")));

    std::vector<std::string> resolved;
    for (const plexus::RowEntry& e : tree)
        resolved.push_back(e.id + " <- " + e.plugin + (e.disabled ? " (disabled)" : ""));
    // Patched rows keep their places and new ones are appended in the order of their edits.
    // `datalog` starts as the disabled twelfth row and ends as the enabled twelfth row, so
    // inserting a known id replaces that row instead of adding a second one.
    EXPECT_EQ(resolved, (std::vector<std::string>{
                            "session <- session-native", "session-persistence-jsonl <- session-store",
                            "plan-mode <- plan-mode-live", "cc-hooks <- cc-hooks-host",
                            "project-instructions <- session-context", "skills <- skills-host",
                            "skill-catalog-inline <- skill-catalog-inline (disabled)", "tools <- tools-host",
                            "mcp <- mcp-host", "compaction-tail <- compaction-coding", "tool-web <- tool-web-keyed",
                            "datalog <- datalog", "modes-host <- modes-host", "grants-host <- grants-host",
                            "worklog <- worklog", "init <- init", "builtin-tool-search <- builtin-tool-search"}));

    // Without a session store the JSONL row keeps its own plugin and stays off.
    std::vector<plexus::RowEntry> plain{entry("session"), entry("session-persistence-jsonl", true)};
    // Two rows are enough here, because with empty bindings the only patch goes to `session` and
    // the other edits are inserts.
    ASSERT_TRUE(plexus::row_tree::apply_ops(plain, host_layer(HostRowBindings{}, "/w", "m")));
    // Compares the whole entry, so a changed plugin, config or disabled flag would each fail.
    EXPECT_EQ(plain[1], entry("session-persistence-jsonl", true));
}

TEST(HostLayerTodo, EagerValuesFromModeModelAndProvider) {
    using config::TodoEager;
    struct Case {
        TodoEager mode;
        const char* model;
        const char* provider;
        // The effective mode, then a flag that is true in one case only: `auto_` raised to
        // `preferred` by the model family on a provider other than Ollama.
        TodoEagerValues expected;
    };
    // "DeepSeek_V4 Flash" becomes "deepseek-v4-flash", which has both "deepseek-v4" and "flash",
    // so `auto_` turns into `preferred`. The pro, v3 and gemini names each miss one part and stay
    // `auto_`. An explicit `preferred` or `always` is not affected by the family. Ollama, matched
    // in any letter case but only as the whole name, lowers `always` to `preferred`;
    // "ollama-compatible" therefore keeps `always`, and `auto_` with `qwen3` is left as it is.
    const std::vector<Case> cases{
        // The family needs both words after lower-casing and with `_` and blanks as `-`.
        {TodoEager::auto_, "DeepSeek_V4 Flash", "openai", {TodoEager::preferred, true}},
        {TodoEager::auto_, "deepseek-v4-flash", "OLLAMA", {TodoEager::preferred, false}},
        {TodoEager::auto_, "deepseek-v4-pro", "openai", {TodoEager::auto_, false}},
        {TodoEager::auto_, "deepseek-v3-flash", "openai", {TodoEager::auto_, false}},
        {TodoEager::auto_, "gemini-flash-v4", "openai", {TodoEager::auto_, false}},
        {TodoEager::preferred, "deepseek-v4-flash", "openai", {TodoEager::preferred, false}},
        {TodoEager::always, "deepseek-v4-flash", "openai", {TodoEager::always, false}},
        {TodoEager::always, "deepseek-v4-flash", "Ollama", {TodoEager::preferred, false}},
        {TodoEager::always, "qwen3", "ollama", {TodoEager::preferred, false}},
        {TodoEager::always, "qwen3", "ollama-compatible", {TodoEager::always, false}},
        {TodoEager::auto_, "qwen3", "ollama", {TodoEager::auto_, false}},
        {TodoEager::preferred, "qwen3", "openai", {TodoEager::preferred, false}},
    };
    // The mode is cast for the message because a scoped enum does not convert to a number by
    // itself; model, provider and mode together identify the failing case.
    for (const Case& c : cases)
        EXPECT_EQ(todo_eager_values(c.mode, c.model, c.provider), c.expected)
            << c.model << " / " << c.provider << " / mode " << static_cast<int>(c.mode);
}

}  // namespace
}  // namespace quorvel::coding::on_harness
