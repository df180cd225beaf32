// The configuration rows layer and the host patch list, checked on the resolved tree's entries.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assembly_fixture.hpp"
#include "base/toml/record.hpp"
#include "base/toml/value.hpp"
#include "coding/host_rows/models_host_row.hpp"
#include "coding/on_harness/config_patches.hpp"
#include "config/config.hpp"
#include "coding/host_rows/permission_state.hpp"
#include "coding/runtime/persona_config.hpp"
#include "coding/runtime/session_mode.hpp"
#include "coding/runtime/start_options.hpp"
#include "coding/subagent_tiers/subagent_tiers.hpp"
#include "config/model_resolution.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;
using Json = nlohmann::ordered_json;

// Checks how settings turn into row configuration, at three depths: the entries of a resolved
// tree, the patch list that host_patch_list builds, and the bindings that the runtime's own
// assembly returns. Entries and patches are turned into compact text, so an expected result is one
// readable string and a changed key, value or key order shows up as a difference. The fixture
// holds one set of inputs, which tests change between calls to resolved(). The later tests start
// from a RuntimeConfig and StartOptions instead, to show where each setting is read from.
Json patch_value_json(const toml::Value& value) {
    switch (value.kind) {
        case toml::Kind::string: return value.text;
        case toml::Kind::integer: return static_cast<std::int64_t>(value.integer);
        case toml::Kind::floating: return value.floating;
        case toml::Kind::boolean: return value.boolean;
        case toml::Kind::array: {
            Json out = Json::array();
            for (const auto& item : value.items) out.push_back(patch_value_json(item));
            return out;
        }
        case toml::Kind::table: {
            Json out = Json::object();
            // `Json` is the ordered variant of nlohmann's type, so keys stay in table order and
            // the expected strings depend on that order.
            for (const auto& entry : value.entries()) out[entry.key] = patch_value_json(entry.value);
            return out;
        }
        // A kind with no case of its own is shown by its text.
        default: return value.text;
    }
}

// The entry's configuration as compact JSON, keys in their order; "disabled" for a disabled entry
// unless its configuration is asked for all the same.
std::string entry_json(const plexus::App& app, std::string_view id, bool even_disabled = false) {
    const plexus::RowEntry* entry = find_entry(app, id);
    if (!entry) return "missing";
    if (entry->disabled && !even_disabled) return "disabled";
    // An entry with no configuration table and one with an empty table both read as "{}".
    return entry->config.table() ? patch_value_json(*entry->config.table()).dump() : "{}";
}

// Writes a patch as its id followed by the parts it sets, so a part left unset leaves no trace. A
// patch that sets `disabled` on `memory` reads "memory off", and one that sets just a
// configuration reads as the id, a space and the JSON.
std::string op_json(const plexus::EntryOp& op) {
    const auto* patch = std::get_if<plexus::EntryOp::Patch>(&op.op);
    if (!patch) return "not a patch";
    std::string out = patch->id;
    // `disabled` is optional: true gives "off", false gives "on", and unset means that the patch
    // leaves the state of the row alone.
    if (patch->disabled) out += *patch->disabled ? " off" : " on";
    // The name is the plugin that the row is switched to, as in "session-title-first-prompt by
    // session-title-model".
    if (patch->name) out += " by " + *patch->name;
    if (patch->config) out += " " + (patch->config->table() ? patch_value_json(*patch->config->table()).dump() : "{}");
    return out;
}

class ConfigPatches : public ::testing::Test {
protected:
    ScratchDir scratch;
    TreeInputs in;

    void SetUp() override {
        in.working_dir = scratch / "wd";
        in.home = scratch / "home";
        fs::create_directories(in.working_dir);
        // The home directory is created as well, because the session naming test writes a
        // config.toml into it.
        fs::create_directories(in.home);
    }

    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and an empty App comes back. entry_json then answers "missing" for each row asked
    // for.
    plexus::App resolved() {
        auto app = resolve_tree(in);
        EXPECT_TRUE(app) << (app ? "" : app.error().message());
        return app ? std::move(*app) : plexus::App{};
    }
};

// One setting and the row it should show up in. `set` changes the fixture's inputs, and `row` is
// the entry id whose configuration is compared.
struct RowCase {
    std::string name;
    std::function<void(TreeInputs&)> set;
    std::string row;
    std::string expected;  // "base": the configuration the tree has with nothing configured
};

TEST_F(ConfigPatches, ConfiguredValuesReachTheResolvedRows) {
    // The repeat limit cases fit stop_at = max(limit, 2) and nudge_at = min(3, stop_at - 1). A
    // limit of 1 gives 1 and 2, a limit of 3 gives 2 and 3, and a limit of 10 gives 3 and 10, so
    // the nudge comes before the stop in each. A limit of 0 disables the row, while no limit
    // leaves the embedded configuration, which has no poll_after_secs.
    const std::vector<RowCase> cases = {
        {"no round budget", [](TreeInputs&) {}, "round-cap", R"({"max_rounds":0})"},
        {"round budget 1", [](TreeInputs& t) { t.patches.max_rounds = 1; }, "round-cap",
         R"({"max_rounds":1,"max_seconds":0,"checkpoint":false})"},
        {"no repeat limit", [](TreeInputs&) {}, "repeat-fuse", R"({"nudge_at":3,"stop_at":6})"},
        {"repeat limit 0", [](TreeInputs& t) { t.patches.repeat_limit = 0; }, "repeat-fuse", "disabled"},
        {"repeat limit 1", [](TreeInputs& t) { t.patches.repeat_limit = 1; }, "repeat-fuse",
         R"({"nudge_at":1,"stop_at":2,"poll_after_secs":60})"},
        {"repeat limit 2", [](TreeInputs& t) { t.patches.repeat_limit = 2; }, "repeat-fuse",
         R"({"nudge_at":1,"stop_at":2,"poll_after_secs":60})"},
        {"repeat limit 3", [](TreeInputs& t) { t.patches.repeat_limit = 3; }, "repeat-fuse",
         R"({"nudge_at":2,"stop_at":3,"poll_after_secs":60})"},
        {"repeat limit 10", [](TreeInputs& t) { t.patches.repeat_limit = 10; }, "repeat-fuse",
         R"({"nudge_at":3,"stop_at":10,"poll_after_secs":60})"},
        {"nothing for the chat", [](TreeInputs&) {}, "chat-options", "{}"},
        {"non-finite temperature", [](TreeInputs& t) {
             // JSON has no form for NaN. The temperature is expected to be left out, while the
             // token limit set beside it still arrives.
             t.patches.chat.temperature = std::numeric_limits<float>::quiet_NaN();
             t.patches.chat.max_tokens = 512;
         }, "chat-options", R"({"max_tokens":512})"},
        {"every chat option", [](TreeInputs& t) {
             // 0.3F widened to a double would print as 0.30000001192092896, so the expected 0.3
             // shows that the value goes through its short decimal form.
             t.patches.chat.temperature = 0.3F;
             t.patches.chat.reasoning_effort = kernel::ReasoningEffort::XHigh;
             // A default-made guard configuration is still written out with its five values,
             // unlike an unset one, which leaves no key.
             t.patches.chat.reasoning_loop_guard = kernel::ReasoningLoopConfig{};
         }, "chat-options",
         R"({"reasoning_loop_guard":{"enabled":true,"min_period":32,"max_period":1024,"min_repeats":4,)"
         R"("min_repeated_chars":1024},"reasoning_effort":"XHigh","temperature":0.3})"},
        {"attended ask", [](TreeInputs& t) { t.patches.question_timeout_secs = 90; }, "ui-handle",
         R"({"ask_timeout_secs":0})"},
        {"unattended ask of 0", [](TreeInputs& t) {
             t.attended = false;
             // Unattended, a time-out of 0 is raised to 1. The attended case above gets 0 even
             // though 90 seconds are configured.
             t.patches.question_timeout_secs = 0;
         }, "ui-handle", R"({"ask_timeout_secs":1})"},
        {"unattended ask", [](TreeInputs& t) {
             t.attended = false;
             t.patches.question_timeout_secs = 90;
         }, "ui-handle", R"({"ask_timeout_secs":90})"},
        {"loop guard off", [](TreeInputs&) {}, "tool-loop-guard", "disabled"},
        {"loop guard on", [](TreeInputs& t) { t.patches.loop_guard = runtime::ToolLoopThresholds{3, 5}; },
         "tool-loop-guard", R"({"warn_after":3,"stop_after":5})"},
        {"compaction without a token limit", [](TreeInputs&) {}, "compaction-tail",
         R"({"threshold":0.7,"keep_turns":2})"},
        {"compaction token limit", [](TreeInputs& t) { t.patches.compaction_token_limit = 9000; }, "compaction-tail",
         R"({"threshold":0.7,"token_limit":9000,"keep_turns":2})"},
        {"compaction threshold", [](TreeInputs& t) { t.patches.compaction_threshold = 0.55F; }, "compaction-tail",
         R"({"threshold":0.55,"keep_turns":2})"},
        {"credential shell off", [](TreeInputs& t) { t.patches.credential_shell = CredentialShellMode::off; },
         "tool-credential-shell", R"({"policy":"off"})"},
        {"default credential shell", [](TreeInputs&) {}, "tool-credential-shell", "base"},
        {"mcp search off", [](TreeInputs& t) { t.patches.mcp_tool_search = config::McpToolSearch::off; }, "mcp",
         R"({"tool_search":"off"})"},
        {"strict credential shell", [](TreeInputs& t) { t.patches.credential_shell = CredentialShellMode::strict; },
         "tool-credential-shell", R"({"policy":"strict"})"},
        {"empty web provider", [](TreeInputs& t) { t.patches.web_search_provider = ""; }, "tool-web", "base"},
        {"web provider", [](TreeInputs& t) { t.patches.web_search_provider = "brave"; }, "tool-web",
         R"({"provider":"brave"})"},
        {"checkpoint", [](TreeInputs& t) { t.patches.checkpoint = true; }, "truncation-recovery",
         R"({"max_continuations":4,"checkpoint":true})"},
    };
    // Resolved before a case changes the inputs, as the yardstick for rows expected to stay as
    // they were.
    const plexus::App base = resolved();
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same inputs: they are saved here and put back once the tree is
        // resolved, so settings do not pile up from case to case.
        TreeInputs saved = in;
        c.set(in);
        const plexus::App app = resolved();
        in = saved;
        const std::string expected = c.expected == "base" ? entry_json(base, c.row) : c.expected;
        // The MCP row is still disabled in this tree, so its configuration is asked for
        // regardless; for the other rows a disabled entry must read "disabled".
        EXPECT_EQ(entry_json(app, c.row, c.row == "mcp"), expected) << "the MCP row waits for its host, patched";
    }
}

TEST_F(ConfigPatches, RequestAttemptsAreTheSameForRetryAndRateLimit) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::optional<std::uint32_t> retries, attempts;
        std::int64_t expected;
    };
    // A retry count wins over an attempt count and means one attempt more: 2 retries give 3
    // attempts, and the 9 beside them is ignored. The largest count stays at the maximum instead
    // of wrapping round to 0. An attempt count is used as it is, except that 0 becomes 1, and with
    // neither set the answer is 6.
    for (const Case& c : std::vector<Case>{{0, {}, 1}, {2, 9, 3}, {kMax, {}, kMax}, {{}, 0, 1}, {{}, 4, 4}, {{}, {}, 6}}) {
        SCOPED_TRACE(std::to_string(c.expected));
        in.patches.retry_count = c.retries;
        in.patches.attempt_count = c.attempts;
        in.patches.base_url = "https://models.test/v1";
        const plexus::App app = resolved();
        // Both rows are compared with the same number, so a change that reaches one of them alone
        // fails.
        EXPECT_EQ(entry_json(app, "llm-retry"), R"({"attempts":)" + std::to_string(c.expected) +
                                                   R"(,"backoff_ms":3000,"cap_ms":30000,"recovery_wait_secs":300})");
        EXPECT_EQ(entry_json(app, "llm-rate-limit"),
                  R"({"base_url":"https://models.test/v1","max_waits":5,"max_wait_secs":120,"fallback_secs":5,)"
                  R"("max_attempts":)" + std::to_string(c.expected) + "}");
        EXPECT_EQ(find_entry(app, "llm-rate-limit")->plugin, "rate-limit-coding");
    }
}

TEST_F(ConfigPatches, SessionNamingFollowsTheEnvironmentOverTheConfigurationFile) {
    // Fills in a mutable Config and then hands it out as a pointer to const, the type that
    // TreeInputs holds.
    auto file_with = [](bool naming) {
        auto config = std::make_shared<config::Config>();
        config->ui.ai_session_naming = naming;
        return std::shared_ptr<const config::Config>(config);
    };
    // The plugin that the row has with nothing configured. The check after it makes sure that the
    // two outcomes compared below can be told apart.
    const std::string unnamed_plugin = find_entry(resolved(), "session-title-first-prompt")->plugin;
    ASSERT_NE(unnamed_plugin, "session-title-model");
    struct Case {
        std::string name;
        std::optional<std::string> env;
        std::shared_ptr<const config::Config> held;
        std::optional<std::string> home_file;  // config.toml in the user data directory
        bool named;
    };
    // The variable wins over a file, whatever its letter case and the blanks around it. Without
    // the variable the held file decides, and the home file is read when no file is held. With no
    // readable file at all naming stays off, even if the variable says yes.
    const std::vector<Case> cases = {
        {"OFF with blanks over a file that names", " OFF ", file_with(true), {}, false},
        {"yes over a file that does not", "yes", file_with(false), {}, true},
        {"the held file decides without the variable", {}, file_with(true), {}, true},
        {"the home file is read when none is held", {}, nullptr, "[ui]\nai_session_naming = false\n", false},
        {"the home file with the variable", "1", nullptr, "[ui]\nai_session_naming = false\n", true},
        {"no file at all keeps naming off", "yes", nullptr, {}, false},
        {"an unreadable home file keeps naming off", "yes", nullptr, "[ui\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the file of the case before. Removing a file that does not exist is not an
        // error, so the first case passes through here too.
        fs::remove(in.home / "config.toml");
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before the tree is resolved.
        if (c.home_file) std::ofstream(in.home / "config.toml") << *c.home_file;
        in.patches.session_naming_env = c.env;
        in.config_file = c.held;
        EXPECT_EQ(find_entry(resolved(), "session-title-first-prompt")->plugin,
                  c.named ? "session-title-model" : unnamed_plugin);
    }
}

TEST_F(ConfigPatches, ToolsOffExcludesEveryToolAndDropsMemoryAndWeb) {
    const plexus::App on = resolved();
    EXPECT_EQ(entry_json(on, "memory"), R"({"project_root":")" + in.working_dir.string() + R"(","inject":true})");
    EXPECT_NE(entry_json(on, "tool-web"), "disabled");

    // Turning tools off acts in two ways: the `tools` row excludes everything by pattern, and the
    // memory, web and ask rows are disabled as well.
    in.options.tools = false;
    const plexus::App off = resolved();
    EXPECT_EQ(entry_json(off, "tools"), R"({"exclude":["*"]})");
    EXPECT_EQ(entry_json(off, "memory"), "disabled");
    EXPECT_EQ(entry_json(off, "tool-web"), "disabled");
    EXPECT_EQ(entry_json(off, "tool-ask"), "disabled");

    // With tools back on, the two narrower options act on their own. Without web the web row is
    // disabled, but without memory injection the memory row stays enabled and just its `inject`
    // value turns false.
    in.options.tools = true;
    in.options.web = false;
    in.options.memory_injection = false;
    const plexus::App no_web = resolved();
    EXPECT_EQ(entry_json(no_web, "tool-web"), "disabled");
    EXPECT_EQ(entry_json(no_web, "memory"), R"({"project_root":")" + in.working_dir.string() + R"(","inject":false})");
}

TEST_F(ConfigPatches, HostPatchListInOrder) {
    CodingAgentConfig config;
    config.working_dir = "/w";
    config.patches.output_artifact_threshold = 4096;
    // Both time-outs are written in milliseconds, whatever unit they are given in: 1500 ms stays
    // 1500 and 2 s becomes 2000 in the agent-loop patch.
    config.patches.stream_idle_timeout = std::chrono::milliseconds(1500);
    config.patches.first_content_timeout = std::chrono::seconds(2);
    auto team = std::make_shared<config::Config>();
    // A team of 0 is raised to 1 in the second case's expected patch.
    team->team.max_members = 0;

    // Starts from default HostPatchInputs, so each case spells out just what differs.
    auto inputs = [](const std::function<void(HostPatchInputs&)>& set) {
        HostPatchInputs in;
        set(in);
        return in;
    };
    struct Case {
        std::string name;
        HostPatchInputs inputs;
        std::shared_ptr<const config::Config> file;
        std::vector<std::string> expected;
    };
    // This patch and the artifact patch are expected in each case, so they are written once here.
    const std::string agent_loop =
        R"(agent-loop {"working_dir":"/w","undo_cancelled":false,"stream_idle_ms":1500,"stream_first_content_ms":2000,"max_rounds":0})";
    const std::string artifacts = R"(tool-output-artifact {"dir":"/w/.quorvel/artifacts","threshold_bytes":4096})";
    // The patches that switch rows off come first, followed by those that carry configuration. The
    // loop compares whole lists, so an extra patch, a missing one or two in another order fails
    // the case.
    const std::vector<Case> cases = {
        {"tools off, nothing carried", inputs([](HostPatchInputs& i) { i.tools = false; }), nullptr,
         {"memory off", "tool-web off", "tool-code-review off", "subagent-in-process off", "team-in-process off",
          "recall off", "tool-todo off", "tool-ask off", artifacts, agent_loop}},
        {"subagents, todo and rules",
         inputs([](HostPatchInputs& i) {
             i.todo = true;
             i.permission_rules = true;
             // The second number reaches two rows: 40 is the round limit of the subagent row and
             // of the team row, while 3 limits concurrency in the subagent row alone.
             i.subagents = parts::SubagentLimits{3, 40};
         }),
         team,
         {"tool-code-review off", "recall off", "tool-ask off", R"(memory {"project_root":"/w","inject":true})",
          artifacts, R"(subagent-in-process {"max_concurrent":3,"max_rounds":40})",
          R"(team-in-process {"project_root":"/w","max_members":1,"max_rounds":40})", agent_loop,
          "permissions by kernel-middleware", R"(permissions {"middleware":"permission-rules"})"}},
        {"no loaded file gives six members",
         inputs([](HostPatchInputs& i) {
             i.web = false;
             i.todo = true;
             // Default limits come out as one concurrent subagent and a round limit of 0.
             i.subagents = parts::SubagentLimits{};
         }),
         nullptr,
         {"tool-web off", "tool-code-review off", "recall off", "tool-ask off",
          R"(memory {"project_root":"/w","inject":true})", artifacts,
          R"(subagent-in-process {"max_concurrent":1,"max_rounds":0})",
          R"(team-in-process {"project_root":"/w","max_members":6,"max_rounds":0})", agent_loop}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null file is set as well, so the team configuration of the second case does not carry
        // over into the third.
        config.config = c.file;
        auto layer = host_patch_list(config, c.inputs);
        ASSERT_TRUE(layer);
        std::vector<std::string> got;
        for (const auto& op : *layer) got.push_back(op_json(op));
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ConfigPatches, ProjectSearchSettingsAndValuesTooLargeForAConfiguration) {
    fs::create_directories(in.working_dir / ".quorvel");
    // The file sets two keys; the row must still carry all five, with the others at their
    // defaults.
    std::ofstream(in.working_dir / ".quorvel" / "search.toml") << "timeout_secs = 7\ninclude_hidden = true\n";
    EXPECT_EQ(entry_json(resolved(), "tool-search-world"),
              R"({"respect_gitignore":true,"include_hidden":true,"follow_symlinks":false,"timeout_secs":7,"max_entries":100000})");

    // Opening the file again replaces its contents. A string where a number belongs makes the
    // whole tree fail to resolve instead of falling back to the default.
    std::ofstream(in.working_dir / ".quorvel" / "search.toml") << "timeout_secs = \"7\"\n";
    EXPECT_FALSE(resolve_tree(in));

    // Left in place, the bad search file would fail the next resolve and hide the error that is
    // being tested.
    fs::remove(in.working_dir / ".quorvel" / "search.toml");
    // The largest unsigned 64-bit value is above 9223372036854775807, the largest signed one. It
    // must be refused with the patch and the key named, not wrapped to a negative number.
    in.patches.output_artifact_threshold = std::numeric_limits<std::uint64_t>::max();
    auto failed = resolve_tree(in);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "patch `tool-output-artifact`: `threshold_bytes`: 18446744073709551615 is larger than a configuration "
              "integer can hold");
}

TEST_F(ConfigPatches, TheRuntimesConfigurationAndEnvironmentReachTheLayer) {
    auto file = std::make_shared<config::Config>();
    file->ui.ai_session_naming = false;
    file->coding.repeat_stop_rounds = 4;
    file->tools.mcp.tool_search = config::McpToolSearch::auto_;
    runtime::RuntimeConfig config;
    config.settings.config = file;
    config.settings.working_dir = in.working_dir;
    config.settings.product_dirs.user_data_dir = in.home;
    config.settings.turn_max_rounds = 7;
    config.tool_loop_thresholds = runtime::ToolLoopThresholds{2, 9};
    // The variable says on while the file says off, so a patch that names the session row proves
    // that the environment was read and won.
    const EnvSnapshot env = EnvSnapshot::from_map({{"QUORVEL_AI_SESSION_NAMING", "on"}});
    runtime::StartOptions options;
    // The options hold a pointer, so `env` must outlive the assemble call.
    options.parts_env = &env;

    auto bindings = coding_assembly(HarnessOptions{})->assemble_coding_harness(parts::RuntimeParts{}, config, options);
    ASSERT_TRUE(bindings) << bindings.error().message();
    std::vector<std::string> got;
    // The patches made from the configuration are expected in the first of the layers.
    for (const auto& op : (*bindings)->layers.front()) got.push_back(op_json(op));
    auto has = [&](const std::string& op) { return std::find(got.begin(), got.end(), op) != got.end(); };
    EXPECT_TRUE(has("session-title-first-prompt by session-title-model"));
    EXPECT_TRUE(has(R"(round-cap {"max_rounds":7,"max_seconds":0,"checkpoint":false})"));
    // The limit of 4 comes from the file: it stops at 4 and nudges at min(3, 4 - 1) = 3.
    EXPECT_TRUE(has(R"(repeat-fuse {"nudge_at":3,"stop_at":4,"poll_after_secs":60})"));
    EXPECT_TRUE(has(R"(tool-loop-guard {"warn_after":2,"stop_after":9})"));
    EXPECT_TRUE(has(R"(mcp {"tool_search":"auto"})"));
}

// The tree's mode seam is the runtime's own switches: a mode set on the parts after the tree was
// assembled is what the plan gate and the approval rows read.
TEST_F(ConfigPatches, TheModeSeamReadsTheSessionsSwitchesLive) {
    runtime::RuntimeConfig config;
    config.settings.working_dir = in.working_dir;
    config.settings.product_dirs.user_data_dir = in.home;
    runtime::StartOptions options;
    // The assembly gets this object and so does set_mode_flags below, both as const. The modes can
    // follow a later change just because the switches are shared behind it and not copied at
    // assembly.
    const parts::RuntimeParts parts;
    auto bindings = coding_assembly(HarnessOptions{})->assemble_coding_harness(parts, config, options);
    ASSERT_TRUE(bindings) << bindings.error().message();
    // Both pointers are checked before the reference below is taken through them. That reference
    // leads into the bindings, which have to stay alive through the loop.
    ASSERT_TRUE((*bindings)->host.permissions && (*bindings)->host.permissions->modes);
    const plexus::Modes& modes = *(*bindings)->host.permissions->modes;

    struct Case {
        runtime::SessionMode mode;
        bool plan, accept_edits, automatic;
    };
    // The modes are set one after another on the same parts, so each step also shows that the flag
    // of the mode before is cleared. The last one, build, must leave all three off.
    for (const Case& c : {Case{runtime::SessionMode::plan, true, false, false},
                          Case{runtime::SessionMode::accept_edits, false, true, false},
                          Case{runtime::SessionMode::auto_, false, false, true},
                          Case{runtime::SessionMode::build, false, false, false}}) {
        SCOPED_TRACE(std::string(runtime::mode_name(c.mode)));
        runtime::set_mode_flags(parts, c.mode);
        EXPECT_EQ(modes.plan(), c.plan);
        EXPECT_EQ(modes.accept_edits(), c.accept_edits);
        EXPECT_EQ(modes.automatic_approval(), c.automatic);
    }
}

// `/model` leaves the tree as it is, so the model catalogue's resolver must still build the model
// the tree was assembled with once it is no longer the conversation's.
TEST_F(ConfigPatches, TheModelCatalogueCanBuildTheAssembledModelAfterAChange) {
    auto file = std::make_shared<config::Config>();
    config::ProviderAccountConfig account;
    account.provider = "openai";
    // The profile `fast` leads to the account `acme` and to the model `acme-fast-1`; the three
    // names differ so that the final message shows which one reached the builder.
    file->provider_accounts = {{"acme", account}};
    config::ModelProfileConfig fast;
    fast.account = "acme";
    fast.model = "acme-fast-1";
    file->models = {{"fast", fast}};
    runtime::RuntimeConfig config;
    config.settings.config = file;
    config.settings.working_dir = in.working_dir;
    config.settings.product_dirs.user_data_dir = in.home;
    auto active = config::resolve_model(*file, "fast");
    ASSERT_TRUE(active) << active.error().message();
    config.settings.model = *active;
    // Builds no provider but fails with the model's name in the error, so the test can see that
    // the builder was reached, and for which model, without a real service.
    auto build = std::make_shared<const subagent_tiers::ProviderBuild>(
        [](const config::ResolvedModel& model) -> Result<capabilities::provider::ProviderPtr> {
            return Error("built " + model.model);
        });
    config.tier_config = std::make_shared<const subagent_tiers::TierConfig>(subagent_tiers::TierConfig{file, build});
    // `acme-fast-1` is also the model that the tree is assembled with, which is the case the
    // resolver must not treat as having nothing to build.
    config.model_resolver = subagent_tiers::model_resolver(file, "acme-fast-1", build);

    auto bindings = coding_assembly(HarnessOptions{})->assemble_coding_harness(parts::RuntimeParts{}, config, {});
    ASSERT_TRUE(bindings) << bindings.error().message();
    const auto& models = (*bindings)->host.models_host;
    ASSERT_TRUE(models && models->state);
    auto resolver = *models->state->resolver.lock();
    ASSERT_TRUE(resolver);
    auto built = resolver->provide("fast");
    // Failure is the expected outcome here: the builder's own error is the proof that it was
    // called. A success would mean that the resolver answered without it.
    ASSERT_FALSE(built) << "the assembled model was answered with no provider at all";
    EXPECT_EQ(built.error().message(), "built acme-fast-1");
}

TEST_F(ConfigPatches, PersonaTextsLeftOutAreReadAsNullByThePersonaRow) {
    // Returns the row's configuration as text together with what read_persona_config makes of it,
    // so one call checks both how the texts are written and how they are read back.
    auto persona = [&]() -> std::pair<std::string, runtime::PersonaConfig> {
        const plexus::App app = resolved();
        const toml::Value* table = find_entry(app, "persona-quorvel")->config.table();
        if (!table) return {"no configuration", {}};
        auto json = toml::read_json(*table);
        EXPECT_TRUE(json);
        auto read = runtime::read_persona_config(json ? *json : Json{});
        EXPECT_TRUE(read) << (read ? "" : read.error().message());
        return {patch_value_json(*table).dump(), read ? *read : runtime::PersonaConfig{}};
    };
    in.options.product = "Prod";
    in.options.provider = "Plat";
    const auto [bare, unset] = persona();
    // A text that was not given has no key at all, while prompt_overrides is still written as an
    // empty table.
    EXPECT_EQ(bare, R"({"model":"test-model","product":"Prod","provider":"Plat","prompt_overrides":{}})");
    EXPECT_EQ(unset.system_prompt, std::nullopt);
    EXPECT_EQ(unset.prompt_overrides.replace, std::nullopt);
    EXPECT_EQ(unset.prompt_overrides.append, std::nullopt);

    // The same inputs are used again with the texts added, so product and provider stay as set
    // above.
    in.system_prompt = "Answer in haiku.";
    in.options.prompt_overrides.replace = "You are terse.";
    in.options.prompt_overrides.append = "";
    const auto [full, set] = persona();
    EXPECT_EQ(full, R"({"model":"test-model","product":"Prod","provider":"Plat","system_prompt":"Answer in haiku.",)"
                    R"("prompt_overrides":{"replace":"You are terse.","append":""}})");
    EXPECT_EQ(set.system_prompt, "Answer in haiku.");
    EXPECT_EQ(set.prompt_overrides.replace, "You are terse.");
    EXPECT_EQ(set.prompt_overrides.append, "") << "an empty override is not a missing one";
}

// Each setting read from where the runtime keeps it: the loaded file, the runtime's limits, the start.
TEST_F(ConfigPatches, SettingsComeFromTheFileTheLimitsAndTheStart) {
    // `present` and `absent` are fragments searched for in the joined patch text, so a case can
    // name a whole patch, a single key or just a row id.
    struct Case {
        std::string name;
        std::function<void(config::Config&, runtime::RuntimeConfig&, runtime::StartOptions&)> set;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        // When false, the settings keep a null file, and what `set` does to the Config has no
        // effect.
        bool with_file = true;
    };
    const std::string keep = R"("undo_cancelled":false)", undo = R"("undo_cancelled":true)";
    // The first two cases differ in whether a file is loaded at all, yet both must keep the work
    // of a cancelled turn. The rest change one source each and look for the patch it leads to.
    const std::vector<Case> cases = {
        {"defaults", [](auto&, auto&, auto&) {},
         {R"(compaction-tail {"threshold":0.7,"keep_turns":2})", R"(ui-handle {"ask_timeout_secs":0})", keep},
         {"tool-credential-shell", "truncation-recovery", "temperature", "reasoning_loop_guard"}},
        {"no loaded file keeps a cancelled turn's work", [](auto&, auto&, auto&) {}, {keep}, {"tool-credential-shell"},
         false},
        {"interrupted context not kept", [](config::Config& f, auto&, auto&) { f.keep_interrupted_context = false; },
         {undo}, {keep}},
        {"shell guard off", [](config::Config& f, auto&, auto&) { f.coding.shell_guard_policy = config::ShellGuardPolicy::off; },
         {R"(tool-credential-shell {"policy":"off"})"}, {}},
        {"shell guard strict",
         [](config::Config& f, auto&, auto&) { f.coding.shell_guard_policy = config::ShellGuardPolicy::strict; },
         {R"(tool-credential-shell {"policy":"strict"})"}, {}},
        {"the runtime's compaction ratio", [](auto&, runtime::RuntimeConfig& r, auto&) { r.fixed_ratio = 0.6F; },
         {R"(compaction-tail {"threshold":0.6,"keep_turns":2})"}, {}},
        {"unattended", [](auto&, runtime::RuntimeConfig& r, runtime::StartOptions& o) {
             r.interaction_timeout = std::chrono::seconds(45);
             o.attended = false;
         }, {R"(ui-handle {"ask_timeout_secs":45})"}, {}},
        {"time-outs too long for milliseconds saturate", [](auto&, runtime::RuntimeConfig& r, auto&) {
             // This many seconds is just past 2^64 milliseconds, so plain unsigned arithmetic
             // would wrap round to 384. The expected value is the largest whole number of seconds
             // that fits a signed 64-bit count of milliseconds: 9223372036854775 s, written as
             // 9223372036854775000.
             r.stream_idle_timeout = std::chrono::seconds(18'446'744'073'709'552);
             r.first_token_timeout = std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
         }, {R"("stream_idle_ms":9223372036854775000,"stream_first_content_ms":9223372036854775000)"}, {}},
        {"unattended under bypass", [](auto&, runtime::RuntimeConfig& r, runtime::StartOptions& o) {
             // With no interaction time-out and nobody attending, the ask limit falls back to 300
             // seconds.
             r.interaction_timeout.reset();
             o.attended = false;
         }, {R"(ui-handle {"ask_timeout_secs":300})"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made for each case, even one without a file, because `set` takes a reference to it.
        auto file = std::make_shared<config::Config>();
        runtime::RuntimeConfig config;
        runtime::StartOptions options;
        config.settings.working_dir = in.working_dir;
        config.settings.product_dirs.user_data_dir = in.home;
        // An empty snapshot is passed as the environment, so the cases do not depend on variables
        // set for the test run.
        const EnvSnapshot env = EnvSnapshot::from_map({});
        options.parts_env = &env;
        c.set(*file, config, options);
        if (c.with_file) config.settings.config = file;

        auto bindings =
            coding_assembly(HarnessOptions{})->assemble_coding_harness(parts::RuntimeParts{}, config, options);
        ASSERT_TRUE(bindings) << bindings.error().message();
        std::string ops;
        // The patches sit in two lists of the bindings, the first layer and the host patches. Both
        // are joined into one text, one patch to a line, so a case need not say which list it
        // expects.
        for (const auto& op : (*bindings)->layers.front()) ops += op_json(op) + "\n";
        for (const auto& op : (*bindings)->host.host_patches) ops += op_json(op) + "\n";
        // The whole text is printed on a failure, since a missing fragment alone would not show
        // what was written in its place.
        for (const auto& want : c.present) EXPECT_NE(ops.find(want), std::string::npos) << want << "\n" << ops;
        for (const auto& unwanted : c.absent) EXPECT_EQ(ops.find(unwanted), std::string::npos) << unwanted << "\n" << ops;
    }
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
