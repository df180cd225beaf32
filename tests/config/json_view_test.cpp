// The JSON view of the configuration: keys written, conditions, spelling and stability.
#include "config/detail/json_view.hpp"

#include <nlohmann/json.hpp>

#include "config/fingerprint.hpp"
#include "config_test_support.hpp"

namespace quorvel::config {
namespace {

// ordered_json keeps the order in which members were added, so comparing this list checks the
// order of the keys as well as their presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, _] : object.items()) out.push_back(key);
    return out;
}

// A helper that returns a value cannot use ASSERT, so a failure is recorded with its text and a
// null value is returned, which lets the caller's checks fail in turn.
nlohmann::ordered_json view(const Config& c) {
    auto json = config_to_json(c);
    EXPECT_TRUE(json) << json.error().to_string();
    return json ? *json : nlohmann::ordered_json();
}

TEST(ConfigJson, DefaultConfiguration) {
    auto json = view(read_ok(""));
    // These 18 keys are written even when nothing is configured. An unset scalar among them is
    // null, while optional sections such as "modes", "goal" and "permissions" are left out
    // altogether.
    EXPECT_EQ(keys_of(json),
              (std::vector<std::string>{"skills", "default_provider", "default_workdir", "providers", "auto_update",
                                        "lsp", "subagent", "team", "loop_config", "coding", "tools", "language", "ui",
                                        "plugin", "web_search", "keep_interrupted_context", "offline_mode",
                                        "offline_note"}));
    EXPECT_TRUE(json["default_workdir"].is_null());
    EXPECT_TRUE(json["language"].is_null());
    EXPECT_TRUE(json["offline_note"].is_null());
    EXPECT_EQ(json["offline_mode"], "off");
    // Comparing the dumped text pins the spelling and order of the nested members too. At their
    // defaults the "mcp", "search" and "output" tables do not appear under "tools".
    EXPECT_EQ(json["tools"].dump(), R"({"todo":{"enabled":true,"eager":"auto"},"verrow":{"enabled":true,"tool_search":true}})");
    EXPECT_EQ(json["ui"]["scrollbar"], "hidden");
    EXPECT_EQ(json["ui"]["keybindings"].dump(), "{}");
    EXPECT_TRUE(json["ui"]["history_replay_max_rows"].is_null());
    // Both conventions meet inside "ui": keybindings is written as an empty object, while
    // cd_bookmarks is left out.
    EXPECT_FALSE(json["ui"].contains("cd_bookmarks"));
    // Each LSP feature that is not set keeps its key with a null, so the shape of "features" does
    // not depend on what is configured.
    EXPECT_EQ(json["lsp"].dump(),
              R"({"enabled":false,"auto_detect":false,"features":{"definition":null,"references":null,)"
              R"("hover":null,"diagnostics":null,"document_symbols":null},"trace":"off","servers":{},)"
              R"("diagnostics_settle_delay_ms":150})");
    EXPECT_EQ(json["coding"].dump(), R"({"max_rounds":0,"shell_guard_policy":"prompt"})");
    EXPECT_EQ(json["subagent"].dump(), R"({"max_concurrent":3,"max_rounds":0,"codex":"off","claude":"off"})");
    // An unset API key leaves no member behind, not even a null.
    EXPECT_EQ(json["web_search"].dump(), R"({"provider":"exa"})");
}

// The settings here bring in ten optional root keys on top of the 18 default ones, 28 in all. They
// take fixed places that do not follow the file: evaluator_provider is the first line of the text
// but the fifth key of the view.
TEST(ConfigJson, ConditionalKeys) {
    Config c = read_ok(R"(
evaluator_provider = "e"
default_model = "m"
vision_preprocessor_provider = "v"
init_prompt_file = "~/i.md"
language = "zh_CN"
[modes.plan]
model = "m"
[compaction]
token_limit = 9000
[goal.recovery]
base_delay_secs = 31
[permissions]
automation_approval = "inherit"
[tools.mcp]
tool_search = "auto"
[tools.search]
timeout_secs = 5
[provider_accounts.a]
provider = "anthropic"
[models.m]
account = "a"
model = "x"
)");
    auto json = view(c);
    EXPECT_EQ(keys_of(json),
              (std::vector<std::string>{"modes", "compaction", "skills", "default_provider", "evaluator_provider",
                                        "goal", "default_workdir", "providers", "provider_accounts", "models",
                                        "default_model", "auto_update", "lsp", "subagent", "team", "loop_config",
                                        "coding", "tools", "permissions", "vision_preprocessor_provider", "language",
                                        "init_prompt_file", "ui", "plugin", "web_search", "keep_interrupted_context",
                                        "offline_mode", "offline_note"}));
    // Only the plan binding and its model were set; the build binding and the reasoning effort are
    // left out, not written as null.
    EXPECT_EQ(json["modes"].dump(), R"({"plan":{"model":"m"}})");
    // One changed value, 31, brings in the whole recovery table, with the other five members at
    // their defaults.
    EXPECT_EQ(json["goal"].dump(),
              R"({"recovery":{"max_attempts":12,"max_elapsed_secs":1800,"base_delay_secs":31,)"
              R"("max_delay_secs":300,"evaluator_max_attempts":3,"evaluator_timeout_secs":600}})");
    // Members of "permissions" are written one by one: the default mode and the two rule lists
    // stay out while they are unset.
    EXPECT_EQ(json["permissions"].dump(), R"({"automation_approval":"inherit"})");
    EXPECT_EQ(json["tools"]["mcp"].dump(), R"({"tool_search":"auto"})");
    // The search table follows the same rule as recovery: a timeout other than the default makes
    // all five members appear.
    EXPECT_EQ(json["tools"]["search"].dump(),
              R"({"respect_gitignore":true,"include_hidden":false,"follow_symlinks":false,"timeout_secs":5,)"
              R"("max_entries":100000})");
    EXPECT_EQ(json["language"], "zh_CN");
    // A model profile leaves an unset system prompt out.
    EXPECT_EQ(json["models"]["m"].dump(), R"({"account":"a","model":"x","context_window":128000})");

    // A long stage alone makes `goal` appear.
    EXPECT_TRUE(view(read_ok("[goal.recovery.long_wait]\n")).contains("goal"));
}

// The first provider is minimal and the second uses the optional members. An unset base_url or
// system_prompt is still written as null, whereas headers, effort levels and skip_tls_verify
// appear only where they are set.
TEST(ConfigJson, ProviderEntrySpelling) {
    auto json = view(read_ok(R"(
[providers.p]
type = "openai"
model = "gpt"
[providers.q]
type = "openai"
model = "gpt"
base_url = "https://x"
skip_tls_verify = true
reasoning_effort_levels = ["low"]
[providers.q.headers]
X-B = "2"
X-A = "1"
)"));
    EXPECT_EQ(json["providers"]["p"].dump(),
              R"({"type":"openai","model":"gpt","base_url":null,"system_prompt":null,"context_window":128000})");
    // Header names come out lower-cased and sorted, so X-B followed by X-A in the file becomes
    // x-a, x-b.
    EXPECT_EQ(json["providers"]["q"].dump(),
              R"({"type":"openai","model":"gpt","base_url":"https://x","system_prompt":null,)"
              R"("headers":{"x-a":"1","x-b":"2"},"context_window":128000,"reasoning_effort_levels":["low"],)"
              R"("skip_tls_verify":true})");
}

// The four sections set in the second text are not part of the view, so both texts must match byte
// for byte. Adding one of them to the view would make an edit there count as a change of
// configuration.
TEST(ConfigJson, SectionsOutsideTheViewDoNotChangeIt) {
    auto a = config_to_json_text(read_ok(""));
    auto b = config_to_json_text(read_ok(R"(
[datalog]
enabled = true
[notifications]
bell = false
[network.proxy]
mode = "no_proxy"
[telemetry]
enabled = false
)"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // The counter-check: a setting the view does contain alters the text, so the equality above is
    // not empty.
    auto c = config_to_json_text(read_ok("[ui]\nrecap = false"));
    ASSERT_TRUE(c);
    EXPECT_NE(*a, *c);
}

// Both configurations hold the same entries, added in opposite orders. Writing the maps in name
// order keeps the order of insertion from leaking into the text and making equal configurations
// look different.
TEST(ConfigJson, MapsAreWrittenInNameOrder) {
    Config one, two;
    const std::vector<std::string> names = {"zeta", "alpha", "mid", "beta", "omega", "gamma", "delta", "kappa"};
    for (const auto& n : names) {
        one.providers[n].type = "openai";
        one.providers[n].model = n;
    }
    // Values are copied from the first configuration, so the order of insertion is the only thing
    // that differs.
    for (auto it = names.rbegin(); it != names.rend(); ++it) two.providers[*it] = one.providers[*it];
    one.lsp.servers["rs"].command = "ra";
    one.lsp.servers["go"].command = "gopls";
    two.lsp.servers["go"].command = "gopls";
    two.lsp.servers["rs"].command = "ra";
    auto a = config_to_json_text(one);
    auto b = config_to_json_text(two);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(keys_of(view(one)["providers"]),
              (std::vector<std::string>{"alpha", "beta", "delta", "gamma", "kappa", "mid", "omega", "zeta"}));
}

TEST(ConfigJson, RecordWriters) {
    // An unset member of a binding is left out, so an empty binding is an empty object.
    EXPECT_EQ(mode_model_binding_to_json(ModeModelBinding{}).dump(), "{}");
    EXPECT_EQ(mode_model_binding_to_json(ModeModelBinding{"m", "default"}).dump(),
              R"({"model":"m","reasoning_effort":"default"})");
    // The members are set in a different order from the one they are written in, and those not set
    // still appear as null.
    LspFeatures f;
    f.hover = LspMode::off;
    f.definition = LspMode::on;
    EXPECT_EQ(lsp_features_to_json(f).dump(),
              R"({"definition":"on","references":null,"hover":"off","diagnostics":null,"document_symbols":null})");
    EXPECT_EQ(effort_levels_to_json(std::nullopt).dump(), "null");
    // Effort levels keep the order they were given in; sorted by name, "high" would come first.
    EXPECT_EQ(effort_levels_to_json(std::vector<std::string>{"low", "high"}).dump(), R"(["low","high"])");

    // Stored number 0 is "auto" for the MCP tool search but "on" for an LSP mode.
    Config c;
    // The casts go past the enumerator names on purpose: reordering either enum, or sharing one
    // spelling table between them, would change a word checked below.
    c.tools.mcp.tool_search = static_cast<McpToolSearch>(0);
    c.lsp.features.hover = static_cast<LspMode>(0);
    auto json = view(c);
    EXPECT_EQ(json["tools"]["mcp"]["tool_search"], "auto");
    EXPECT_EQ(json["lsp"]["features"]["hover"], "on");
}

TEST(ConfigJson, PathThatIsNotUtf8Fails) {
    Config c;
    // The byte 0xff cannot occur in UTF-8. A path is refused rather than repaired, because a
    // replaced character would name a different file.
    c.init_prompt_file = std::string("/tmp/\xff.md");
    auto json = config_to_json(c);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().to_string(), "path contains invalid UTF-8 characters");
    // A text that is not a path is written with a replacement character instead.
    Config d;
    d.offline_note = std::string("note \xff");
    // By default nlohmann's dump throws on invalid UTF-8, so the text form has to ask for
    // replacement to succeed here.
    EXPECT_TRUE(config_to_json_text(d));
}


// Each member whose presence depends on its value, with the values on both sides of the rule.
TEST(ConfigJson, ConditionalMembersFollowTheirRules) {
    // The setter is a plain function pointer, so the lambdas in the table must not capture
    // anything.
    struct Case {
        const char* name;
        void (*set)(Config&);
        const char* object;  // the root member to look in, "" for the root
        const char* member;
        bool present;
    };
    // Presence goes by value: search settings written out at their defaults stay hidden. Most goal
    // rows sit one step from a default, such as 11 against 12 or 1801 against 1800, so a field
    // forgotten in the comparison fails by name. Zero is not uniform: a compaction limit of 0
    // hides its table, but an output threshold of 0 shows one.
    const Case cases[] = {
        {"compaction limit 0 is no limit", [](Config& c) { c.compaction.token_limit = 0; }, "", "compaction", false},
        {"compaction limit 1", [](Config& c) { c.compaction.token_limit = 1; }, "", "compaction", true},
        {"mcp search on", [](Config& c) { c.tools.mcp.tool_search = McpToolSearch::on; }, "tools", "mcp", false},
        {"mcp search auto", [](Config& c) { c.tools.mcp.tool_search = McpToolSearch::auto_; }, "tools", "mcp", true},
        {"mcp search off", [](Config& c) { c.tools.mcp.tool_search = McpToolSearch::off; }, "tools", "mcp", true},
        {"search at its defaults", [](Config& c) { c.tools.search = SearchToolConfig{true, false, false, 30, 100000}; },
         "tools", "search", false},
        {"search follows links", [](Config& c) { c.tools.search.follow_symlinks = true; }, "tools", "search", true},
        {"search max entries", [](Config& c) { c.tools.search.max_entries = 99999; }, "tools", "search", true},
        {"output configured", [](Config& c) { c.tools.output.threshold_bytes = 0; }, "tools", "output", true},
        {"permissions default mode", [](Config& c) { c.permissions.default_mode = PermissionMode::plan; }, "",
         "permissions", true},
        {"permissions allow", [](Config& c) { c.permissions.allow = {"Read"}; }, "", "permissions", true},
        {"permissions deny", [](Config& c) { c.permissions.deny = {"Bash(rm -rf /)"}; }, "", "permissions", true},
        {"goal max attempts", [](Config& c) { c.goal.recovery.max_attempts = 11; }, "", "goal", true},
        {"goal max elapsed", [](Config& c) { c.goal.recovery.max_elapsed_secs = 1801; }, "", "goal", true},
        {"goal max delay", [](Config& c) { c.goal.recovery.max_delay_secs = 299; }, "", "goal", true},
        {"goal evaluator attempts", [](Config& c) { c.goal.recovery.evaluator_max_attempts = 4; }, "", "goal", true},
        {"goal evaluator timeout", [](Config& c) { c.goal.recovery.evaluator_timeout_secs = 60; }, "", "goal", true},
        {"modes with an empty binding", [](Config& c) { c.modes.build = ModeModelBinding{}; }, "", "modes", false},
        {"build effort only", [](Config& c) { c.modes.build.reasoning_effort = "high"; }, "", "modes", true},
    };
    for (const Case& k : cases) {
        Config c;
        k.set(c);
        const nlohmann::ordered_json json = view(c);
        // On a const object, operator[] does not add a missing key and requires it to exist. The
        // rows use only the root and "tools", which is written even at the defaults.
        const nlohmann::ordered_json& in = std::string_view(k.object).empty() ? json : json[k.object];
        EXPECT_EQ(in.contains(k.member), k.present) << k.name << ": " << json.dump();
    }
}

TEST(ConfigJson, CompactionWritesItsLimit) {
    Config c;
    c.compaction.token_limit = 4096;
    EXPECT_EQ(view(c)["compaction"].dump(), R"({"token_limit":4096})");
}

// The second call is given a temporary copy, so whatever that form takes out of its argument
// cannot reach c, which is still the source of the first result.
TEST(ConfigJson, TheFormThatReleasesTheConfigurationGivesTheSameValue) {
    Config c = read_ok("default_provider = \"p\"\n[providers.p]\ntype = \"openai\"\nmodel = \"m\"\napi_key = \"k\"\n");
    auto kept = config_to_json(c);
    auto released = config_to_json(Config(c));
    ASSERT_TRUE(kept && released);
    EXPECT_EQ(*kept, *released);
}

// The view carries API keys in the clear for comparison; its digest and its failures must not.
TEST(ConfigJson, ApiKeysStayInsideTheView) {
    // The same recognisable text serves as the provider key and the web search key, so one search
    // finds a leak of either.
    const std::string key = "sk-never-shown-0123456789";
    Config c;
    c.providers["p"].type = "openai";
    c.providers["p"].model = "m";
    c.providers["p"].api_key = Secret(key);
    c.web_search.api_key = Secret(key);
    // The digest must not contain the key, yet must depend on it: below, one added character has
    // to give a different fingerprint.
    auto fingerprint = config_fingerprint(c);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->find(key), std::string::npos);
    Config other = c;
    other.providers["p"].api_key = Secret(key + "x");
    EXPECT_NE(*fingerprint, *config_fingerprint(other));  // a changed key is still a change

    // The invalid path makes the conversion fail while the keys are still set, so the error text
    // is checked in the case where it could have quoted them.
    c.init_prompt_file = std::string("/tmp/\xfe.md");
    auto failed = config_to_json(c);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string().find(key), std::string::npos);
}

}  // namespace
}  // namespace quorvel::config
