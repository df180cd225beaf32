// Reading [web_search], [plugin], [permissions], [coding], [loop_config], [subagent], [team],
// [telemetry], [notifications] and [datalog].
#include "config/config.hpp"

#include "section_test_support.hpp"

namespace quorvel::config {
namespace {

// Reads short TOML texts and compares the resulting section structs, or hands bad texts to
// expect_refused, which checks the error's message and key path. Sections are tried absent, empty,
// as tables and as arrays filled by field position, so defaults and accepted shapes are pinned
// along with values. Numbers are pushed past the limits of their types, and enum words are tried
// in near-miss spellings. Where a lenient load words a failure differently, expect_lenient_refused
// looks for that wording. The tests share no state, as each text is read on its own.
TEST(WebSearchPluginRead, Values) {
    Config none = read_ok("");
    EXPECT_EQ(none.web_search.provider, "exa");
    EXPECT_FALSE(none.web_search.api_key);
    EXPECT_TRUE(none.plugin.auto_install_default_skills && none.plugin.auto_update_marketplaces);

    // The unknown key colour is ignored whatever its value, and a section that sets only the key
    // keeps the default provider.
    WebSearchConfig only_key = read_ok("[web_search]\napi_key = \"k\"\ncolour = [1]").web_search;
    EXPECT_EQ(only_key.provider, "exa");
    EXPECT_EQ(only_key.api_key, "k");
    EXPECT_EQ(read_ok("[web_search]\nprovider = \"\"\napi_key = \"\"").web_search,
              (WebSearchConfig{"", Secret()}));
    EXPECT_EQ(read_ok("[web_search]\nprovider = \"DuckDuckGo\"").web_search.provider, "DuckDuckGo");
    // An array fills the fields in order, provider first and then the key; the surplus third
    // element is dropped without an error.
    EXPECT_EQ(read_ok("web_search = [\"ddg\", \"k\", \"x\"]").web_search, (WebSearchConfig{"ddg", Secret("k")}));
    EXPECT_EQ(read_ok("web_search = []").web_search, WebSearchConfig{});
    // A date in place of the section counts as an empty one and gives the defaults, whereas the
    // integer 3 further down is refused.
    EXPECT_EQ(read_ok("web_search = 2024-01-02").web_search, WebSearchConfig{});

    EXPECT_EQ(read_ok("plugin = { auto_install_default_skills = false }").plugin, (PluginConfig{false, true}));
    // A short array sets the leading fields only, so the second flag keeps its default of true.
    EXPECT_EQ(read_ok("plugin = [false]").plugin, (PluginConfig{false, true}));
    EXPECT_EQ(read_ok("plugin = 2024-01-02").plugin, PluginConfig{});

    expect_refused({
        {"[plugin]\nauto_update_marketplaces = \"false\"", "invalid type: string \"false\", expected a boolean",
         {"plugin", "auto_update_marketplaces"}},
        {"web_search = 3", "invalid type: integer `3`, expected struct WebSearchConfig", {"web_search"}},
        {"[web_search]\nprovider = 1", "invalid type: integer `1`, expected a string", {"web_search", "provider"}},
    });
    // A key is a credential: its error names kinds only and shows its line masked.
    auto e = read_err("[web_search]\napi_key = 12345");
    EXPECT_EQ(e.message, "invalid type: integer, expected a string");
    EXPECT_EQ(e.line(), 2u);
    // The key's name stays readable, so the person can still find the line to correct.
    EXPECT_NE(e.display().find("api_key = *****"), std::string::npos) << e.display();
    // It goes into a request header: a line break would start a header of its own.
    auto injected = read_err("[web_search]\napi_key = \"k\\r\\nX-Injected: 1\"");
    // The doubled backslashes put TOML escapes into the text, so the value sits on a single source
    // line and contains a real line break only once the string is decoded. The check has to run on
    // the decoded value, and its message does not repeat that value.
    EXPECT_EQ(injected.message, "Invalid HTTP header value");
    EXPECT_EQ(injected.line(), 2u);
    EXPECT_EQ(injected.display().find("X-Injected"), std::string::npos) << injected.display();
}

TEST(PermissionsRead, Values) {
    // Four ways to say nothing: no section, an empty one, a date in its place, and a key the
    // section does not know.
    for (std::string_view text : {"", "[permissions]\n", "permissions = 1979-05-27", "[permissions]\nmode = \"plan\""}) {
        EXPECT_EQ(read_ok(text).permissions, PermissionsConfig{}) << text;
    }
    // The x delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, in "Bash(git *)", which would end a plain raw string.
    PermissionsConfig p = read_ok(R"x(
[permissions]
automation_approval = "inherit"
default_mode = "accept-edits"
allow = ["Bash(git *)", "", "Bash(git *)"]
deny = []
)x").permissions;
    EXPECT_EQ(p.automation_approval, AutomationApproval::inherit);
    EXPECT_EQ(p.default_mode, PermissionMode::accept_edits);
    // The list is kept as written, in order and with its duplicate, so code that uses it has to
    // cope with repeats.
    EXPECT_EQ(p.allow, (std::vector<std::string>{"Bash(git *)", "", "Bash(git *)"}));
    EXPECT_TRUE(p.deny.empty());
    // An enum value may also be a table whose key is the variant's name and whose value is an
    // empty table.
    EXPECT_EQ(read_ok("permissions = { default_mode = { auto = {} } }").permissions.default_mode,
              PermissionMode::auto_);
    // The first array position belongs to automation_approval, not to default_mode, so reordering
    // the struct's fields would change what such files mean.
    EXPECT_EQ(read_ok("permissions = [\"inherit\"]").permissions.automation_approval, AutomationApproval::inherit);

    // Words must match exactly: "Plan" fails on its capital, and "accept_edits" fails although the
    // enumerator is spelled with an underscore. With two variants the message says "expected a or
    // b", with more "expected one of". A bad list element is reported under the list's key,
    // without its index.
    expect_refused({
        {"[permissions]\ndefault_mode = \"Plan\"",
         "unknown variant `Plan`, expected one of `build`, `plan`, `accept-edits`, `auto`",
         {"permissions", "default_mode"}},
        {"[permissions]\ndefault_mode = \"accept_edits\"",
         "unknown variant `accept_edits`, expected one of `build`, `plan`, `accept-edits`, `auto`",
         {"permissions", "default_mode"}},
        {"[permissions]\ndefault_mode = 1", "wanted string or table", {"permissions", "default_mode"}},
        {"[permissions]\nautomation_approval = \"never\"", "unknown variant `never`, expected `always` or `inherit`",
         {"permissions", "automation_approval"}},
        {"[permissions]\nallow = \"Bash(git *)\"", "invalid type: string \"Bash(git *)\", expected a sequence",
         {"permissions", "allow"}},
        {"[permissions]\ndeny = [1]", "invalid type: integer `1`, expected a string", {"permissions", "deny"}},
    });
    // The same text as the integer case above, but a lenient load describes the failure in other
    // words.
    expect_lenient_refused("[permissions]\ndefault_mode = 1", "invalid type: unit variant, expected string only");
}

TEST(CodingLoopTeamRead, Values) {
    Config none = read_ok("");
    EXPECT_EQ(none.coding, (CodingConfig{0, ShellGuardPolicy::prompt, std::nullopt}));
    EXPECT_EQ(none.loop_config.max_rounds, 100u);
    EXPECT_EQ(none.team.max_members, 6u);
    // A bare header gives the same result as leaving the section out.
    EXPECT_EQ(read_ok("[coding]\n[loop_config]\n[team]\n").coding, none.coding);

    // "recover" is an accepted word that reads as prompt. It has no value of its own here, yet the
    // error text below still lists it.
    EXPECT_EQ(read_ok("[coding]\nshell_guard_policy = \"recover\"").coding.shell_guard_policy,
              ShellGuardPolicy::prompt);
    EXPECT_EQ(read_ok("[coding]\nshell_guard_policy = { strict = {} }").coding.shell_guard_policy,
              ShellGuardPolicy::strict);
    EXPECT_EQ(read_ok("[coding]\nshell_guard_policy = \"off\"").coding.shell_guard_policy, ShellGuardPolicy::off);
    // Zero is a stored value, distinct from nullopt, which is what an absent key gives.
    EXPECT_EQ(read_ok("[coding]\nrepeat_stop_rounds = 0").coding.repeat_stop_rounds, 0u);
    // 4294967295 is 2^32 - 1, the largest value that fits; the refusals below try the next number
    // up.
    EXPECT_EQ(read_ok("[coding]\nmax_rounds = 4294967295").coding.max_rounds, 4294967295u);
    // Two elements for three fields: the rounds and the policy are set, and repeat_stop_rounds
    // stays unset.
    EXPECT_EQ(read_ok("coding = [5, \"strict\"]").coding, (CodingConfig{5, ShellGuardPolicy::strict, std::nullopt}));
    EXPECT_EQ(read_ok("loop_config = 1979-05-27").loop_config.max_rounds, 100u);
    EXPECT_EQ(read_ok("[team]\nmax_members = 0").team.max_members, 0u);
    // A misplaced key leaves the default in force.
    Config misplaced = read_ok("[team]\nmax_rounds = 3\n[coding]\nmax_turns = 9");
    EXPECT_EQ(misplaced.team.max_members, 6u);
    EXPECT_EQ(misplaced.coding.max_rounds, 0u);

    // Numbers out of range, such as -1 and 4294967296, are an "invalid value", while 2.0 is an
    // "invalid type" even though it is whole. The expected type is named per field: u32 for
    // rounds, usize for team members.
    expect_refused({
        {"[coding]\nshell_guard_policy = \"Strict\"",
         "unknown variant `Strict`, expected one of `off`, `prompt`, `recover`, `strict`",
         {"coding", "shell_guard_policy"}},
        {"[coding]\nshell_guard_policy = true", "wanted string or table", {"coding", "shell_guard_policy"}},
        {"[coding]\nmax_rounds = 4294967296", "invalid value: integer `4294967296`, expected u32",
         {"coding", "max_rounds"}},
        {"[coding]\nmax_rounds = -1", "invalid value: integer `-1`, expected u32", {"coding", "max_rounds"}},
        {"[coding]\nmax_rounds = 2.0", "invalid type: floating point `2.0`, expected u32", {"coding", "max_rounds"}},
        {"[loop_config]\nmax_rounds = -1", "invalid value: integer `-1`, expected u32", {"loop_config", "max_rounds"}},
        {"[team]\nmax_members = -1", "invalid value: integer `-1`, expected usize", {"team", "max_members"}},
        {"[team]\nmax_members = \"6\"", "invalid type: string \"6\", expected usize", {"team", "max_members"}},
        {"coding = \"fast\"", "invalid type: string \"fast\", expected struct CodingConfig", {"coding"}},
    });
    // A date is tolerated in place of a whole section, as with loop_config above, but not in place
    // of an enum word.
    expect_lenient_refused("[coding]\nshell_guard_policy = 2024-01-02",
                           "invalid type: unit variant, expected string only");
}

TEST(SubagentRead, Values) {
    for (std::string_view text : {"", "[subagent]\n", "subagent = 1979-05-27", "[subagent]\ncolour = 3"}) {
        SubAgentConfig s = read_ok(text).subagent;
        EXPECT_EQ(s, SubAgentConfig{}) << text;
        EXPECT_EQ(s.max_concurrent, 3u);
        EXPECT_EQ(s.max_rounds, 0u);
        EXPECT_EQ(s.codex, "off");
        EXPECT_EQ(s.claude, "off");
        EXPECT_TRUE(s.external.empty());
    }
    SubAgentConfig only_codex = read_ok("[subagent]\ncodex = \"read-only\"").subagent;
    EXPECT_EQ(only_codex.codex, "read-only");
    EXPECT_EQ(only_codex.claude, "off");
    // The reader stores any string here, so telling a known word from an unknown one is left to
    // whoever uses the value.
    EXPECT_EQ(read_ok("[subagent]\ncodex = \"yes\"").subagent.codex, "yes");
    // Zero is neither refused nor raised to one by the reader.
    EXPECT_EQ(read_ok("[subagent]\nmax_concurrent = 0").subagent.max_concurrent, 0u);
    EXPECT_EQ(read_ok("[subagent]\nmax_rounds = 4294967295").subagent.max_rounds, 4294967295u);

    SubAgentConfig two = read_ok(R"(
[[subagent.external]]
name = "b"
kind = "codex"
colour = 3
[[subagent.external]]
name = "a"
kind = "claude"
enabled = false
timeout_secs = 0
)").subagent;
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(two.external.size(), 2u);
    // Entries keep the order of the file, "b" before "a". What the first one leaves out is unset,
    // except that enabled, the last field, defaults to true; its unknown key colour is ignored.
    EXPECT_EQ(two.external[0], (ExternalSubagentConfig{"b", "codex", std::nullopt, std::nullopt, false, std::nullopt, true}));
    EXPECT_EQ(two.external[1].name, "a");
    EXPECT_FALSE(two.external[1].enabled);
    EXPECT_EQ(two.external[1].timeout_secs, 0u);

    EXPECT_TRUE(read_ok("[subagent]\nexternal = []").subagent.external.empty());
    // The outer array is the list and the inner one an entry given by position. Two elements are
    // enough, since name and kind are the only required fields.
    auto positional = read_ok("[subagent]\nexternal = [[\"a\", \"codex\"]]").subagent.external;
    ASSERT_EQ(positional.size(), 1u);
    EXPECT_EQ(positional[0].kind, "codex");
    EXPECT_TRUE(positional[0].enabled);
    // The positions are max_concurrent, then max_rounds; the fields after them keep their
    // defaults.
    SubAgentConfig by_position = read_ok("subagent = [5, 2]").subagent;
    EXPECT_EQ(by_position.max_concurrent, 5u);
    EXPECT_EQ(by_position.max_rounds, 2u);
    EXPECT_EQ(by_position.codex, "off");

    // An entry lacking both required fields is reported for name first. A disabled entry is still
    // checked in full, so its wrong allow_dangerous fails the load. Single brackets,
    // [subagent.external], make a table instead of a list and are refused. The one-element entry
    // is told of 7 elements, the full field count, although two would do.
    expect_refused({
        {"[subagent]\ncodex = 1", "invalid type: integer `1`, expected a string", {"subagent", "codex"}},
        {"[[subagent.external]]\nname = \"a\"", "missing field `kind`", {"subagent", "external"}},
        {"[[subagent.external]]\nmodel = \"m\"", "missing field `name`", {"subagent", "external"}},
        {"[[subagent.external]]\nname = \"a\"\nkind = \"codex\"\nenabled = false\nallow_dangerous = \"true\"",
         "invalid type: string \"true\", expected a boolean", {"subagent", "external", "allow_dangerous"}},
        {"[subagent.external]\nname = \"a\"\nkind = \"codex\"", "invalid type: map, expected a sequence",
         {"subagent", "external"}},
        {"[subagent]\nexternal = [[\"a\"]]", "invalid length 1, expected struct ExternalSubagentConfig with 7 elements",
         {"subagent", "external"}},
        {"[subagent]\nexternal = [\"a\"]", "invalid type: string \"a\", expected struct ExternalSubagentConfig",
         {"subagent", "external"}},
        {"[subagent]\nmax_rounds = -1", "invalid value: integer `-1`, expected u32", {"subagent", "max_rounds"}},
        {"[subagent]\nmax_rounds = 4294967296", "invalid value: integer `4294967296`, expected u32",
         {"subagent", "max_rounds"}},
        {"[subagent]\nmax_concurrent = \"3\"", "invalid type: string \"3\", expected usize",
         {"subagent", "max_concurrent"}},
    });
}

TEST(TelemetryNotificationsDatalogRead, Values) {
    Config none = read_ok("");
    EXPECT_FALSE(none.telemetry);
    // Notifications are on by default, with a minimum duration of 8 seconds and the four remaining
    // flags set.
    EXPECT_EQ(none.notifications, (NotificationConfig{true, 8, true, true, true, true}));
    EXPECT_FALSE(none.datalog.enabled);
    EXPECT_EQ(none.datalog.dir, "~/.quorvel/datalog");

    // Present but empty sections differ from absent ones only for [telemetry] and [datalog].
    Config empty = read_ok("[telemetry]\n[notifications]\n[datalog]\n");
    // The header alone makes the optional hold a default value, where an absent section leaves it
    // empty.
    EXPECT_EQ(empty.telemetry, TelemetryConfig{});
    EXPECT_EQ(empty.notifications, none.notifications);
    // The default folder belongs to an absent section only. Once [datalog] is present, even as an
    // empty array, dir stays unset unless it is given.
    EXPECT_FALSE(empty.datalog.dir);
    EXPECT_FALSE(empty.datalog.enabled);
    EXPECT_FALSE(read_ok("datalog = []").datalog.dir);
    EXPECT_EQ(read_ok("[datalog]\ndir = \"\"").datalog.dir, "");

    EXPECT_EQ(read_ok("[telemetry]\nenabled = false").telemetry->enabled, false);
    // As with web_search, surplus array elements are ignored, whatever their type.
    EXPECT_EQ(read_ok("telemetry = [false, \"x\", 3]").telemetry, (TelemetryConfig{false, "x"}));
    EXPECT_EQ(read_ok("telemetry = 1979-05-27").telemetry, TelemetryConfig{});
    EXPECT_EQ(read_ok("[telemetry]\ncolour = [1, 2]\nendpoint = \"e\"").telemetry->endpoint, "e");
    EXPECT_EQ(read_ok("[notifications]\nmin_duration_secs = 0").notifications.min_duration_secs, 0u);
    NotificationConfig positional = read_ok("notifications = [false]").notifications;
    EXPECT_FALSE(positional.enabled);
    EXPECT_EQ(positional.min_duration_secs, 8u);

    // Telemetry as an array needs both elements, so lengths 0 and 1 are refused, whereas
    // notifications and datalog accept a short or empty one. Quoted booleans and whole floats such
    // as 8.0 are not converted.
    expect_refused({
        {"[notifications]\nmin_duration_secs = -1", "invalid value: integer `-1`, expected u64",
         {"notifications", "min_duration_secs"}},
        {"[notifications]\nmin_duration_secs = 8.0", "invalid type: floating point `8.0`, expected u64",
         {"notifications", "min_duration_secs"}},
        {"[notifications]\nenabled = \"true\"", "invalid type: string \"true\", expected a boolean",
         {"notifications", "enabled"}},
        {"notifications = \"on\"", "invalid type: string \"on\", expected struct NotificationConfig",
         {"notifications"}},
        {"[telemetry]\nenabled = \"false\"", "invalid type: string \"false\", expected a boolean",
         {"telemetry", "enabled"}},
        {"telemetry = [false]", "invalid length 1, expected struct TelemetryConfig with 2 elements", {"telemetry"}},
        {"telemetry = []", "invalid length 0, expected struct TelemetryConfig with 2 elements", {"telemetry"}},
        {"[datalog]\ndir = 1", "invalid type: integer `1`, expected a string", {"datalog", "dir"}},
    });
}

// Calls the section's reader directly on a parsed value together with its source text, without
// loading a whole Config.
TEST(TelemetryRead, ReaderForItsOwnRoot) {
    std::string text = "telemetry = [true, \"https://t.example\"]\n";
    auto doc = toml::parse(text, config_parse_options());
    // Must stop here on failure, since the next line dereferences the document.
    ASSERT_TRUE(doc);
    auto t = read_telemetry_config(*doc->find("telemetry"), text);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (TelemetryConfig{true, "https://t.example"}));
    auto short_array = toml::parse("telemetry = [true]\n", config_parse_options());
    // The two-element rule holds on this path too: one element is refused, not filled up with a
    // default.
    EXPECT_FALSE(read_telemetry_config(*short_array->find("telemetry"), "telemetry = [true]\n"));
}

}  // namespace
}  // namespace quorvel::config
