// Attaches the root command's subcommands, in help order, with the arguments of the plain ones.
#include <string>

#include "cli/build_info.hpp"
#include "cli/completion.hpp"
#include "cli/detail/arg_builders.hpp"
#include "cli/detail/subcommand_specs.hpp"
#include "cli/root_command.hpp"
#include "cli/value_types.hpp"

namespace quorvel::cli {

namespace {

// Declares the subcommands below the root and appends them to it in one fixed order. Each builder
// fills a CommandSpec by value with its arguments, defaults and value checks, and
// attach_subcommands moves the results into the root. This is declaration only: nothing here runs
// a command. Attach before build_tree, which gives paths, help flags and global arguments only to
// the subcommands it finds.
CommandSpec resume_subcommand() {
    CommandSpec c =
        detail::command_spec("resume",
                             "Resume a session by id or name (launches the TUI on it). With no argument, resumes "
                             "the most recent session. Add `-p \"<prompt>\"` to run headless instead. Mirrors "
                             "`--resume`; the exit hint prints this form");
    // Neither required nor given a default, so a bare `resume` parses and the value stays absent;
    // picking the most recent session is left to the code that runs the command.
    c.args.push_back(detail::positional_arg("session", ValueType::Text,
                                            "Session id or name to resume (default: the most recent session)"));
    detail::add_record_group(c, "Resume");
    return c;
}

CommandSpec upgrade_subcommand() {
    CommandSpec c = detail::command_spec("upgrade", "Upgrade quorvel in-place to the latest released version");
    // `setup` has a `force` of its own. Ids need to be unique only within one command, since
    // find_arg searches a single command's arguments.
    c.args.push_back(detail::flag_arg("force", "Reinstall even when already on the latest version"));
    detail::add_record_group(c, "Upgrade");
    return c;
}

// Shared by the daemon and the web UI so that both ports are checked alike. The 16-bit parameter
// keeps a default from exceeding 65535.
ArgSpec port_option(std::uint16_t default_port, std::string help) {
    ArgSpec a = detail::option_arg("port", ValueType::Text, std::move(help));
    // Defaults are stored as text, in the form a user would type: 8080 becomes "8080".
    a.default_value = std::to_string(default_port);
    a.check = unsigned_check(kUnsigned16);
    return a;
}

CommandSpec daemon_subcommand() {
    CommandSpec c = detail::command_spec(
        "daemon", "Start the HTTP daemon for IDE integration (VS Code extension connects to this)");
    c.args.push_back(port_option(kDaemonDefaultPort, "Port to listen on"));
    c.args.push_back(detail::option_arg("client", ValueType::Text,
                                        "Client identifier for telemetry (e.g. \"vscode\", \"quorvel-desktop\")"));
    // Has no default_value on purpose of the data model: the 1800 stands only in the help text, so
    // an omitted option arrives as absent and the code that reads it must supply the number.
    ArgSpec idle = detail::option_arg("idle_timeout", ValueType::Text,
                                      "Idle-shutdown timeout in seconds; 0 disables. Env QUORVEL_DAEMON_IDLE_TIMEOUT "
                                      "overrides. Default 1800 (30 min)");
    // Checked as a 64-bit value, wider than the ports. Zero has to remain acceptable, because the
    // help gives it the meaning "disabled".
    idle.check = unsigned_check(kUnsigned64);
    c.args.push_back(std::move(idle));
    c.args.push_back(detail::flag_arg("no_auth", "Disable daemon API token authentication"));
    detail::add_record_group(c, "Daemon");
    return c;
}

CommandSpec webui_subcommand() {
    CommandSpec c = detail::command_spec("webui", "启动本地浏览器 webui（进程内起 server，无需额外二进制）");
    // The help text spells out both port numbers while the default comes from a constant. Whoever
    // changes kWebUiDefaultPort or the daemon's port has to change this text too.
    c.args.push_back(port_option(
        kWebUiDefaultPort, "端口（默认 13457，刻意错开 VSCode 守护进程的 13456，避免抢端口导致扩展 401/无响应）"));
    // The default is the loopback address, so listening on other interfaces takes an explicit
    // --host.
    c.args.push_back(detail::edited(
        detail::option_arg("host", ValueType::Text,
                           "绑定地址（默认 127.0.0.1；用 0.0.0.0 暴露到局域网/外网，注意仅 token 保护、无 TLS）"),
        [](ArgSpec& a) { a.default_value = "127.0.0.1"; }));
    c.args.push_back(detail::flag_arg("no_open", "不自动打开浏览器（脚本/桌面客户端集成场景）；访问 URL 仍会打印"));
    c.args.push_back(detail::flag_arg("local", "仅本机访问，不连接中继服务"));
    detail::add_record_group(c, "Webui");
    return c;
}

CommandSpec uninstall_subcommand() {
    CommandSpec c =
        detail::command_spec("uninstall",
                             "Uninstall Quorvel: remove the binary, PATH edit, and (interactively) data under "
                             "~/.quorvel/. With no flags, runs interactively and asks per-group; pass --yes / "
                             "--purge / --keep-data for non-interactive use");
    c.args.push_back(detail::flag_arg(
        "yes", "Skip prompts; use per-group default decisions (binary=yes, credentials=no, state=yes)"));
    // Conflicts name ids, not spellings: `keep_data`, where the user types --keep-data. The id is
    // a plain string, so renaming that flag means changing it here as well; the compiler won't
    // notice a mismatch. The other flag may be added later, as nothing is looked up at this point.
    c.args.push_back(detail::edited(detail::flag_arg("purge", "Wipe ~/.quorvel/ entirely"),
                                    [](ArgSpec& a) { a.conflicts = {"keep_data"}; }));
    c.args.push_back(detail::flag_arg("keep_data", "Keep ~/.quorvel/ entirely (only remove binary + PATH edit)"));
    c.args.push_back(detail::flag_arg("dry_run", "Print the plan; do nothing"));
    detail::add_record_group(c, "Uninstall");
    return c;
}

CommandSpec setup_subcommand() {
    CommandSpec c = detail::command_spec("setup", "Install seed files (skills/commands/hooks/MCP) to `~/.quorvel/`");
    c.args.push_back(
        detail::flag_arg("force", "Take over a stale lock AND force reinstall even if seeds are already present"));
    detail::add_record_group(c, "Setup");
    return c;
}

CommandSpec completion_subcommand() {
    CommandSpec c = detail::command_spec("completion", "Generate a shell completion script on stdout");
    ArgSpec shell = detail::positional_arg("shell", ValueType::Text, "Shell to generate completions for");
    // Copied from the shared list, so a shell added there is accepted here without another edit.
    for (std::string_view name : kCompletionShells) shell.possible_values.emplace_back(name);
    // A bare `completion` therefore means bash. The name has to stay in kCompletionShells, or the
    // default would not be among the possible values.
    shell.default_value = "bash";
    c.args.push_back(std::move(shell));
    detail::add_record_group(c, "CompletionCommand");
    return c;
}

// Hidden because sudo and ssh start it, not a user. They pass the prompt as an argument, which is
// why the positional is required.
CommandSpec askpass_subcommand() {
    CommandSpec c =
        detail::command_spec("__askpass",
                             "Internal: askpass helper invoked by sudo/ssh via SUDO_ASKPASS / SSH_ASKPASS. Not "
                             "intended for direct user invocation",
                             /*hidden=*/true);
    c.args.push_back(
        detail::edited(detail::positional_arg("prompt", ValueType::Text,
                                              "The prompt string forwarded by sudo/ssh (e.g. \"[sudo] password:\")"),
                       [](ArgSpec& a) { a.required = true; }));
    detail::add_record_group(c, "Askpass");
    return c;
}

// Declares no arguments of its own; build_tree still adds the help flag and any globals.
CommandSpec acp_subcommand() {
    CommandSpec c =
        detail::command_spec("acp", "Run as an Agent Client Protocol (ACP) agent over stdio", /*hidden=*/true);
    // A non-empty long_about also changes the help flag: has_long_help becomes true, and -h then
    // says that --help shows more.
    c.long_about =
        "Run as an Agent Client Protocol (ACP) agent over stdio.\n\n"
        "stdout is reserved exclusively for the ACP JSON-RPC stream. Provider and model are taken from the active "
        "configuration (same as the TUI/headless path); per-session cwd comes from the ACP client's `session/new` "
        "request.";
    return c;
}

}  // namespace

// Call it once per root: entries are appended without a check for duplicates, and find_subcommand
// would return only the first of two with the same name. The order of the calls is the order in
// the vector, so a new command goes where help should list it. build_tree adds `help` after the
// last one.
void attach_subcommands(CommandSpec& root) {
    auto& s = root.subcommands;
    s.push_back(
        detail::command_spec("login",
                             "Sign in with Verrow OAuth and claim Brevix models in one flow: OAuth (if needed) "
                             "\u2192 claim \u2192 fetch models \u2192 register providers \u2192 fetch status. Reports "
                             "each step and exits"));
    s.push_back(detail::command_spec("logout", "Logout from Quorvel"));
    s.push_back(detail::command_spec("status", "Show current login status"));
    s.push_back(resume_subcommand());
    s.push_back(upgrade_subcommand());
    s.push_back(detail::command_spec("rollback", "Roll back to the previous version (swap with .bak on disk)"));
    // A full entry of its own, since CommandSpec has no field for aliases. Only the text mentions
    // `login`, so the code that runs commands has to treat the two names alike.
    s.push_back(detail::command_spec("brevix",
                                     "Hidden alias for `quorvel login` \u2014 kept so existing scripts / muscle memory "
                                     "don't break after `/brevix` and `quorvel brevix` were folded into the unified "
                                     "`/login` flow",
                                     /*hidden=*/true));
    s.push_back(detail::review_subcommand());
    s.push_back(detail::mcp_group());
    s.push_back(detail::lsp_group());
    s.push_back(daemon_subcommand());
    s.push_back(webui_subcommand());
    s.push_back(detail::telemetry_group());
    s.push_back(detail::plugin_group());
    s.push_back(uninstall_subcommand());
    s.push_back(setup_subcommand());
    s.push_back(detail::hooks_group());
    s.push_back(detail::schedule_group());
    s.push_back(completion_subcommand());
    s.push_back(askpass_subcommand());
    s.push_back(acp_subcommand());
}

}  // namespace quorvel::cli
