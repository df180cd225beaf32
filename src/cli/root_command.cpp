// Declares the root command's options as a table, and its subcommands.
#include "cli/root_command.hpp"

#include <utility>

#include "cli/build_info.hpp"

namespace quorvel::cli {

namespace {

std::string long_of(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

ArgSpec flag(std::string id, std::string help) {
    ArgSpec a;
    a.long_name = long_of(id);
    a.id = std::move(id);
    a.kind = ArgKind::Flag;
    a.help = std::move(help);
    return a;
}

ArgSpec option(std::string id, std::string value_name, ValueType type, std::string help) {
    ArgSpec a;
    a.long_name = long_of(id);
    a.id = std::move(id);
    a.kind = ArgKind::Option;
    a.value_name = std::move(value_name);
    a.type = type;
    a.help = std::move(help);
    return a;
}

template <typename F>
ArgSpec with(ArgSpec a, F&& edit) {
    edit(a);
    return a;
}

std::vector<ArgSpec> root_options() {
    using V = ValueType;
    std::vector<ArgSpec> o;
    o.push_back(option("follow_up", "PROMPT", V::Text,
                       "Run this preset once after the main task normally finishes, in the same session"));
    o.push_back(with(option("follow_up_new_file", "PATH", V::Path,
                            "Launch a one-shot new-session follow-up using a UTF-8 JSON specification"),
                     [](ArgSpec& a) { a.conflicts = {"follow_up"}; }));
    o.push_back(with(option("system_prompt", "SYSTEM_PROMPT", V::Text,
                            "Replace the coding persona only; retain tool and project instructions"),
                     [](ArgSpec& a) { a.conflicts = {"system_prompt_file"}; }));
    o.push_back(option("system_prompt_file", "PATH", V::Path, "Read a replacement coding persona from a UTF-8 file"));
    o.push_back(with(option("append_system_prompt", "APPEND_SYSTEM_PROMPT", V::Text,
                            "Append instructions after the selected coding persona"),
                     [](ArgSpec& a) { a.conflicts = {"append_system_prompt_file"}; }));
    o.push_back(option("append_system_prompt_file", "PATH", V::Path,
                       "Read appended persona instructions from a UTF-8 file"));
    o.push_back(with(flag("continue_last", "Continue the previous session instead of starting a new one"),
                     [](ArgSpec& a) {
                         a.long_name = "continue";
                         a.short_name = 'c';
                     }));
    o.push_back(with(option("resume", "ID_OR_NAME", V::Text,
                            "Resume a SPECIFIC session by id or name (vs `--continue` = the last one). Headless: "
                            "`-p \"\u2026\" --resume <id>`. Interactive: `--resume <id>` (no `-p`) launches the TUI "
                            "resumed on it \u2014 same as the `resume` subcommand"),
                     [](ArgSpec& a) { a.conflicts = {"continue_last", "ephemeral"}; }));
    o.push_back(option("provider", "PROVIDER", V::Text, "Provider to use (overrides config default)"));
    o.push_back(option("model", "MODEL", V::Text, "Model to use (overrides config provider model)"));
    o.push_back(option("lang", "LANG", V::Text, "Set interface language (e.g. en, zh-CN, zh)"));
    o.push_back(with(option("config", "CONFIG", V::Path, "Path to config file"),
                     [](ArgSpec& a) { a.hint = ValueHint::File; }));
    o.push_back(with(
        option("seed_config", "PATH", V::Path,
               "FIRST-RUN ONLY: seed the user's config from this file when they don't yet have one "
               "(`~/.quorvel/config.toml` absent). Copies it in once, then never touches it again \u2014 the user "
               "owns the writable copy. On read/parse failure, falls back to normal onboarding (never blocks "
               "startup). For offline/managed deploys (e.g. a bundled `quorvel-default-config.toml` shipped next "
               "to the binary): point this at that file via the launcher. Env: `QUORVEL_SEED_CONFIG`. No-op when "
               "the user already has a config, so it's safe to always pass. Env `QUORVEL_SEED_CONFIG` is honored "
               "as a fallback when the flag is absent"),
        [](ArgSpec& a) { a.hint = ValueHint::File; }));
    o.push_back(with(option("dir", "DIR", V::Path, "Working directory (defaults to current directory)"),
                     [](ArgSpec& a) {
                         a.short_name = 'C';
                         a.hint = ValueHint::Dir;
                     }));
    o.push_back(with(option("prompt", "PROMPT", V::Text,
                            "Prompt to run in headless (non-interactive) mode. If omitted, launches the TUI"),
                     [](ArgSpec& a) { a.short_name = 'p'; }));
    o.push_back(with(option("prompt_file", "PATH", V::Path,
                            "Read the prompt from a file (alternative to -p). Useful for long prompts that would "
                            "exceed ARG_MAX or whose trailing newlines matter"),
                     [](ArgSpec& a) {
                         a.hint = ValueHint::File;
                         a.conflicts = {"prompt"};
                     }));
    o.push_back(with(flag("ephemeral", "Run without creating, resuming, or writing session state (headless only)"),
                     [](ArgSpec& a) {
                         a.requirements = {"headless_input"};
                         a.conflicts = {"continue_last"};
                     }));
    o.push_back(with(flag("no_tools", "Expose no tools, MCP servers, skills tools, or child-agent tools to the "
                                      "model (headless only)"),
                     [](ArgSpec& a) { a.requirements = {"headless_input"}; }));
    o.push_back(with(option("output_format", "OUTPUT_FORMAT", V::Text,
                            "Headless stdout format: assistant text (default) or versioned JSON Lines"),
                     [](ArgSpec& a) {
                         a.possible_values = {"text", "jsonl"};
                         a.default_value = "text";
                         a.requirements = {"headless_input"};
                     }));
    o.push_back(with(flag("verbose", "Show tool calls, token usage, and turn summary on stderr (headless mode "
                                     "only). Without this flag, headless output is the assistant reply only"),
                     [](ArgSpec& a) { a.short_name = 'v'; }));
    o.push_back(flag("dev", "Disable auto-update for this launch. Skips applying any staged upgrade and skips the "
                            "detached background stager. Use it while developing locally, so that a freshly "
                            "built copy is not silently replaced by the released one"));
    o.push_back(with(flag("no_telemetry", "Disable telemetry for this invocation"), [](ArgSpec& a) {
        a.global = true;
        a.default_value = "false";
    }));
    o.push_back(with(flag("dangerously_skip_permissions",
                          "Skip all permission prompts \u2014 auto-approve every tool call (bash, file edits, MCP, "
                          "etc.). The TUI shows a red \u26a0 BYPASS badge while active. Use in CI/CD, eval "
                          "harnesses, or when you trust the agent's built-in safety constraints"),
                     [](ArgSpec& a) {
                         a.short_name = 'y';
                         a.default_value = "false";
                     }));
    o.push_back(with(flag("tui", "Open the full-screen UI assembled from plugin rows for this launch, whatever "
                                 "`[ui] screen` says. It is also what opens without a flag"),
                     [](ArgSpec& a) { a.conflicts = {"headless_input"}; }));
    o.push_back(flag("mascot", "On the row-assembled screen: show the mascot"));
    o.push_back(option("theme", "THEME", V::Text,
                       "On the row-assembled screen: `auto` (ask the terminal), `dark` or `light`. Without it, "
                       "`[ui] theme` from the config file"));
    o.push_back(flag("probe_terminal",
                     "Print what the terminal says its colours are and what every colour role of the "
                     "row-assembled screen resolves to on it, then exit. For a screen that is hard to read: it "
                     "says whether the terminal answered at all"));
    o.push_back(flag("no_mouse", "On the row-assembled screen: leave the mouse to the terminal (its own selection "
                                 "works)"));
    o.push_back(with(flag("audit", "With --tui: check that the screen's composition is sound, and exit. Needs no "
                                   "terminal and no provider"),
                     [](ArgSpec& a) { a.requirements = {"tui"}; }));
    o.push_back(with(flag("demo", "With --tui: print one composed frame of the screen, and exit"),
                     [](ArgSpec& a) { a.requirements = {"tui"}; }));
    return o;
}

CommandSpec subcommand(std::string name, std::string about, bool hidden = false) {
    CommandSpec c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.hidden = hidden;
    return c;
}

}  // namespace

void attach_subcommands(CommandSpec& root) {
    auto& s = root.subcommands;
    s.push_back(subcommand("login",
                           "Sign in with Verrow OAuth and claim Brevix models in one flow: OAuth (if needed) \u2192 "
                           "claim \u2192 fetch models \u2192 register providers \u2192 fetch status. Reports each "
                           "step and exits"));
    s.push_back(subcommand("logout", "Logout from Quorvel"));
    s.push_back(subcommand("status", "Show current login status"));
    s.push_back(subcommand("resume",
                           "Resume a session by id or name (launches the TUI on it). With no argument, resumes the "
                           "most recent session. Add `-p \"<prompt>\"` to run headless instead. Mirrors "
                           "`--resume`; the exit hint prints this form"));
    s.push_back(subcommand("upgrade", "Upgrade quorvel in-place to the latest released version"));
    s.push_back(subcommand("rollback", "Roll back to the previous version (swap with .bak on disk)"));
    s.push_back(subcommand("brevix",
                           "Hidden alias for `quorvel login` \u2014 kept so existing scripts / muscle memory don't "
                           "break after `/brevix` and `quorvel brevix` were folded into the unified `/login` flow",
                           /*hidden=*/true));
    s.push_back(subcommand("review", "Review a diff and report structured findings, then exit"));
    s.push_back(subcommand("mcp", "Manage MCP server entries in `.mcp.json`"));
    s.push_back(subcommand("lsp", "Diagnose a configured local language server"));
    s.push_back(subcommand("daemon", "Start the HTTP daemon for IDE integration (VS Code extension connects to this)"));
    s.push_back(subcommand("webui", "\u542f\u52a8\u672c\u5730\u6d4f\u89c8\u5668 webui\uff08\u8fdb\u7a0b\u5185\u8d77 "
                                    "server\uff0c\u65e0\u9700\u989d\u5916\u4e8c\u8fdb\u5236\uff09"));
    s.push_back(subcommand("telemetry", "Telemetry controls"));
    s.push_back(subcommand("plugin",
                           "Manage skill/command plugins. Operates on `$QUORVEL_HOME/plugins/` shared with the "
                           "TUI's `/plugin` slash command \u2014 anything installed via either path is visible to "
                           "both"));
    s.push_back(subcommand("uninstall",
                           "Uninstall Quorvel: remove the binary, PATH edit, and (interactively) data under "
                           "~/.quorvel/. With no flags, runs interactively and asks per-group; pass --yes / --purge "
                           "/ --keep-data for non-interactive use"));
    s.push_back(subcommand("setup", "Install seed files (skills/commands/hooks/MCP) to `~/.quorvel/`"));
    s.push_back(subcommand("hooks", "Manage hooks (list, test, enable/disable)"));
    s.push_back(subcommand("schedule", "Manage local scheduled tasks (add/list/remove/enable/disable)"));
    CommandSpec completion = subcommand("completion", "Generate a shell completion script on stdout");
    ArgSpec shell;
    shell.id = "shell";
    shell.kind = ArgKind::Positional;
    shell.value_name = "SHELL";
    shell.possible_values = {"bash", "elvish", "fish", "powershell", "zsh"};
    shell.default_value = "bash";
    shell.help = "Shell to generate completions for";
    completion.args.push_back(std::move(shell));
    completion.groups.push_back(GroupSpec{"CompletionCommand", {"shell"}, true, false, {}});
    s.push_back(std::move(completion));
    s.push_back(subcommand("__askpass",
                           "Internal: askpass helper invoked by sudo/ssh via SUDO_ASKPASS / SSH_ASKPASS. Not "
                           "intended for direct user invocation",
                           /*hidden=*/true));
    s.push_back(subcommand("acp", "Run as an Agent Client Protocol (ACP) agent over stdio", /*hidden=*/true));
}

CommandSpec root_command() {
    CommandSpec root;
    root.name = std::string(kProgramName);
    root.version = std::string(kVersionText);
    root.about = std::string(kAboutText);
    root.args = root_options();

    GroupSpec all;
    all.id = "Cli";
    for (const ArgSpec& a : root.args) all.args.push_back(a.id);
    root.groups.push_back(std::move(all));
    GroupSpec headless;
    headless.id = "headless_input";
    headless.args = {"prompt", "prompt_file"};
    headless.multiple = false;
    root.groups.push_back(std::move(headless));

    attach_subcommands(root);
    return build_tree(std::move(root));
}

}  // namespace quorvel::cli
