// The subcommand groups mcp, lsp, telemetry, plugin (with marketplace), hooks and schedule.
#include <utility>

#include "cli/detail/arg_builders.hpp"
#include "cli/detail/subcommand_specs.hpp"
#include "cli/value_types.hpp"

namespace quorvel::cli::detail {

namespace {

CommandSpec group_spec(std::string name, std::string about, std::vector<CommandSpec> nested) {
    CommandSpec c = command_spec(std::move(name), std::move(about));
    c.subcommand_required = true;
    c.subcommands = std::move(nested);
    return c;
}

// A nested subcommand with its arguments and the argument group named after its record.
CommandSpec nested_spec(std::string name, std::string about, std::vector<ArgSpec> args = {}, std::string record = {}) {
    CommandSpec c = command_spec(std::move(name), std::move(about));
    c.args = std::move(args);
    // Commands without arguments, such as `list` or `status`, get no group, so they can leave out
    // the record name. A command with arguments has to pass one.
    if (!c.args.empty()) add_record_group(c, std::move(record));
    return c;
}

// The id given here is also the key under which the converter reads the value, with
// required_text() for a single word and texts() for several.
ArgSpec required_positional(std::string id, std::string help) {
    ArgSpec a = positional_arg(std::move(id), ValueType::Text, std::move(help));
    a.required = true;
    return a;
}

constexpr std::string_view kServerKeyHelp = "Server key (tools appear as `mcp__<name>__\u2026`)";

// Shared by `add` and `add-github-oauth`, whose records both hold `global` and `dir`. Each call
// builds new specs, so a caller may move them out.
std::vector<ArgSpec> mcp_target_args() {
    std::vector<ArgSpec> out;
    out.push_back(flag_arg("global", "Write `~/.quorvel/mcp.json` instead of `<dir>/.mcp.json`"));
    out.push_back(
        edited(option_arg("dir", ValueType::Path, "Directory for project `.mcp.json` (defaults to current directory)"),
               [](ArgSpec& a) {
                   a.short_name = 'C';
                   // The path type alone would make the completion scripts offer files as well;
                   // this hint narrows them to directories.
                   a.hint = ValueHint::Dir;
               }));
    return out;
}

CommandSpec mcp_add() {
    std::vector<ArgSpec> args;
    args.push_back(required_positional("name", std::string(kServerKeyHelp)));
    // Takes all the words after the name, so it has to stay the last positional. `mcp add fs npx
    // pkg` gives the name `fs` and the command `npx`, `pkg`.
    args.push_back(edited(required_positional("command", "Executable and arguments, e.g. `npx @playwright/mcp@latest`"),
                          [](ArgSpec& a) { a.multiple_values = true; }));
    // The range-for keeps the returned vector alive until the loop ends, so moving out of its
    // elements is valid.
    for (ArgSpec& a : mcp_target_args()) args.push_back(std::move(a));
    return nested_spec("add", "Add or replace a stdio MCP server (`mcpServers.<name>` with `command` + `args`)",
                       std::move(args), "Add");
}

CommandSpec mcp_add_github_oauth() {
    std::vector<ArgSpec> args;
    // Built with positional_arg() and not required_positional(), because the word may be left out.
    // The default then supplies the value that the converter reads as required.
    args.push_back(edited(positional_arg("name", ValueType::Text, std::string(kServerKeyHelp)),
                          [](ArgSpec& a) { a.default_value = "github"; }));
    for (ArgSpec& a : mcp_target_args()) args.push_back(std::move(a));
    return nested_spec("add-github-oauth", "Add GitHub's remote MCP server using OAuth", std::move(args),
                       "AddGithubOauth");
}

// `name` must be typed and `provider` has a default, which is why the converter reads both as
// required text. The two client options have neither and arrive as optionals.
CommandSpec mcp_login() {
    std::vector<ArgSpec> args;
    args.push_back(required_positional("name", "Server key in mcpServers (for GitHub, usually `github`)"));
    args.push_back(edited(option_arg("provider", ValueType::Text, "OAuth provider to use"),
                          [](ArgSpec& a) { a.default_value = "github"; }));
    // The fallback named in the help is not set as a default here, so the record can tell an
    // option that was left out from one that was given.
    args.push_back(
        option_arg("client_id", ValueType::Text, "OAuth client id. Defaults to QUORVEL_GITHUB_MCP_CLIENT_ID"));
    args.push_back(
        option_arg("client_secret_env", ValueType::Text, "Environment variable containing the OAuth client secret"));
    // May be given more than once, as in `--scopes a --scopes b`; the converter collects the
    // values with texts().
    args.push_back(
        edited(option_arg("scopes", ValueType::Text, "OAuth scopes. Defaults to GitHub MCP's broad repo-oriented set"),
               [](ArgSpec& a) { a.repeatable = true; }));
    return nested_spec("login", "Complete OAuth login for a remote MCP server", std::move(args), "Login");
}

// The rules below tie the position options together: `line` needs `method` and `col`, `col` needs
// `line`, and three of the four methods need `line`. A probe thus has a full position or none.
// `--method document-symbols` and a bare `--file` pass without one, while `--method hover` alone
// is rejected.
CommandSpec lsp_probe() {
    std::vector<ArgSpec> args;
    args.push_back(edited(option_arg("file", ValueType::Path, ""), [](ArgSpec& a) { a.required = true; }));
    args.push_back(
        edited(option_arg("line", ValueType::Text, "One-based line. Required for position queries"), [](ArgSpec& a) {
            // The value is declared as text and checked as a number during the parse. The
            // converter reads it with the same range, and the two have to stay equal.
            a.check = unsigned_check(kPositive32);
            a.requirements = {"method", "col"};
            // `document-symbols` is left out on purpose of this list because it works on a whole
            // file. A new method that asks about a position must be added here.
            a.required_if = {{"method", "hover"}, {"method", "definition"}, {"method", "references"}};
        }));
    args.push_back(
        edited(option_arg("col", ValueType::Text, "One-based Unicode character column (not byte or UTF-16 offset)"),
               [](ArgSpec& a) {
                   a.check = unsigned_check(kPositive32);
                   a.requirements = {"line"};
               }));
    args.push_back(edited(option_arg("method", ValueType::Text, ""), [](ArgSpec& a) {
        // The order is part of the contract with lsp_from(), which casts the position in this list
        // to LspMethod. Append new methods and extend the enum in step.
        a.possible_values = {"definition", "references", "hover", "document-symbols"};
    }));
    args.push_back(flag_arg("no_lsp_init_options", "Ignore initialization options for this probe only"));
    args.push_back(edited(option_arg("trace", ValueType::Text,
                                     "Protocol trace detail for this probe (may contain source text in verbose mode)"),
                          [](ArgSpec& a) {
                              // These positions are cast to LspTrace, so this order counts as
                              // well.
                              a.possible_values = {"messages", "verbose"};
                          }));
    return nested_spec("probe", "Initialize a configured local server and optionally run one read-only query",
                       std::move(args), "Probe");
}

// The only telemetry command with arguments, and so the only one that needs a record group.
CommandSpec telemetry_dump() {
    std::vector<ArgSpec> args;
    args.push_back(edited(option_arg("last", ValueType::Text, ""), [](ArgSpec& a) {
        // Defaults are written as text, as if typed by the user, and are turned into a number when
        // the record is built.
        a.default_value = "50";
        a.check = unsigned_check(kMachineWord);
    }));
    args.push_back(flag_arg("pretty", ""));
    return nested_spec("dump", "Print pending queued events (never-sent)", std::move(args), "Dump");
}

// Two help texts, because the arguments differ: `install` and `uninstall` take a `spec`, while
// `trust` and `untrust` take a `name`. The ids differ in the same way in plugin_from().
constexpr std::string_view kPluginSpecHelp = "e.g. `code-review@quorvel-plugins`";
constexpr std::string_view kPluginNameHelp = "Plugin name (as installed), or `plugin@marketplace` for disambiguation";

// A group inside the plugin group. marketplace_from() counts on the order add, remove, update, and
// takes whatever follows as `list`.
CommandSpec marketplace_group() {
    std::vector<CommandSpec> nested;
    nested.push_back(nested_spec("add", "Clone a marketplace git repo and register it locally",
                                 {required_positional("url", "Git URL (https or ssh) of a marketplace repo")}, "Add"));
    nested.push_back(
        nested_spec("remove", "Drop a registered marketplace. Refuses if any plugin still installed",
                    {required_positional("name", "Marketplace name (the key shown by `marketplace list`)")}, "Remove"));
    nested.push_back(nested_spec("update", "Re-pull a registered marketplace and refresh its plugin index",
                                 {required_positional("name", "")}, "Update"));
    nested.push_back(nested_spec("list", "List registered marketplaces"));
    return group_spec("marketplace", "Marketplace registry operations (add/remove/update/list)", std::move(nested));
}

}  // namespace

// The order add, add-github-oauth, login, logout gives the indexes 0 to 3 used by mcp_from().
// Insert a command in the middle only together with a change to that switch.
CommandSpec mcp_group() {
    std::vector<CommandSpec> nested;
    nested.push_back(mcp_add());
    nested.push_back(mcp_add_github_oauth());
    nested.push_back(mcp_login());
    nested.push_back(nested_spec("logout", "Remove saved OAuth credentials for a remote MCP server",
                                 {required_positional("name", "Server key in mcpServers")}, "Logout"));
    return group_spec("mcp", "Manage MCP server entries in `.mcp.json`", std::move(nested));
}

CommandSpec lsp_group() {
    std::vector<CommandSpec> nested;
    // With just one entry the converter reads the probe fields without looking at the index.
    nested.push_back(lsp_probe());
    return group_spec("lsp", "Diagnose a configured local language server", std::move(nested));
}

// `dump` has to remain fourth and `recover` last: telemetry_from() reads the dump arguments at
// index 3 and treats an index above 4 as `recover`.
CommandSpec telemetry_group() {
    std::vector<CommandSpec> nested;
    nested.push_back(nested_spec("status", "Show current telemetry state and queue stats"));
    nested.push_back(nested_spec("enable", "Enable telemetry (writes to ~/.quorvel/config.toml)"));
    nested.push_back(nested_spec("disable", "Disable telemetry (writes to ~/.quorvel/config.toml)"));
    nested.push_back(telemetry_dump());
    nested.push_back(nested_spec("clear", "Clear queued events (does not change enabled state)"));
    nested.push_back(nested_spec("recover", "Recover legacy .partial files after all older Quorvel processes stop"));
    return group_spec("telemetry", "Telemetry controls", std::move(nested));
}

CommandSpec plugin_group() {
    std::vector<CommandSpec> nested;
    // Must stay first, because plugin_from() recognizes the nested group by index 0 and numbers
    // the plain commands from 1.
    nested.push_back(marketplace_group());
    nested.push_back(
        nested_spec("install",
                    "Install a plugin from a registered marketplace. Spec format: `<plugin>@<marketplace>` (matches "
                    "the slash command)",
                    {required_positional("spec", std::string(kPluginSpecHelp))}, "Install"));
    nested.push_back(nested_spec("uninstall",
                                 "Uninstall a previously-installed plugin (does not touch its marketplace)",
                                 {required_positional("spec", std::string(kPluginSpecHelp))}, "Uninstall"));
    nested.push_back(nested_spec("trust",
                                 "Trust an installed plugin's hooks so they run (records the current hook-set hash)",
                                 {required_positional("name", std::string(kPluginNameHelp))}, "Trust"));
    nested.push_back(nested_spec("untrust", "Untrust an installed plugin's hooks (they stop running)",
                                 {required_positional("name", std::string(kPluginNameHelp))}, "Untrust"));
    // Handled by the default branch of plugin_from(), so a command added after it needs a case
    // there.
    nested.push_back(nested_spec("list", "List installed plugins"));
    return group_spec("plugin",
                      "Manage skill/command plugins. Operates on `$QUORVEL_HOME/plugins/` shared with the TUI's "
                      "`/plugin` slash command \u2014 anything installed via either path is visible to both",
                      std::move(nested));
}

// hooks_from() reads `name` only at index 1, so `test` must keep its place between `list` and
// `paths`.
CommandSpec hooks_group() {
    std::vector<CommandSpec> nested;
    nested.push_back(nested_spec("list", "List all loaded hooks with their status"));
    nested.push_back(nested_spec(
        "test", "Test a loaded hook, matched by event name or a command substring",
        {required_positional("name",
                             "Which hook to test: an event name (e.g. `PreToolUse`) or a substring of the hook's "
                             "`command`. NOT the `.hooks.json` key \u2014 keys are not retained when hooks are loaded, "
                             "so `hooks list` (by event) and this matcher are how you name one")},
        "Test"));
    nested.push_back(nested_spec("paths", "Show hook configuration paths"));
    return group_spec("hooks", "Manage hooks (list, test, enable/disable)", std::move(nested));
}

CommandSpec schedule_group() {
    return group_spec("schedule", "Manage local scheduled tasks (add/list/remove/enable/disable)", {});
}

}  // namespace quorvel::cli::detail
