// Declares the root command: its texts, its options as a table, and its argument groups.
#include "cli/root_command.hpp"

#include <utility>

#include "cli/build_info.hpp"
#include "cli/detail/arg_builders.hpp"

namespace quorvel::cli {

namespace {

// Root options give their value names explicitly: several are not the id in upper case.
ArgSpec root_option(std::string id, std::string value_name, ValueType type, std::string help) {
    // The order changes here: the value name is second in this function but last in option_arg.
    // Both it and the help are strings, so a swapped call still compiles.
    return detail::option_arg(std::move(id), type, std::move(help), std::move(value_name));
}

// Builds the table that root_command stores and then reads the ids from. Conflicts and
// requirements are plain lists of ids, not looked up at this point, so an entry may name an option
// that is pushed later, or `headless_input`, which is no option but the group that root_command
// adds.
std::vector<ArgSpec> root_options() {
    using V = ValueType;
    std::vector<ArgSpec> o;
    o.push_back(root_option("follow_up", "PROMPT", V::Text,
                            "Run this preset once after the main task normally finishes, in the same session"));
    o.push_back(detail::edited(root_option("follow_up_new_file", "PATH", V::Path,
                                           "Launch a one-shot new-session follow-up using a UTF-8 JSON specification"),
                               [](ArgSpec& a) { a.conflicts = {"follow_up"}; }));
    // Here the text form names the file form, the reverse of the `review` subcommand. `run` passes
    // both values to resolve_system_prompt_override in one call, and the conflict means that at
    // most one of them comes from the command line.
    o.push_back(detail::edited(root_option("system_prompt", "SYSTEM_PROMPT", V::Text,
                                           "Replace the coding persona only; retain tool and project instructions"),
                               [](ArgSpec& a) { a.conflicts = {"system_prompt_file"}; }));
    o.push_back(
        root_option("system_prompt_file", "PATH", V::Path, "Read a replacement coding persona from a UTF-8 file"));
    o.push_back(detail::edited(root_option("append_system_prompt", "APPEND_SYSTEM_PROMPT", V::Text,
                                           "Append instructions after the selected coding persona"),
                               [](ArgSpec& a) { a.conflicts = {"append_system_prompt_file"}; }));
    o.push_back(root_option("append_system_prompt_file", "PATH", V::Path,
                            "Read appended persona instructions from a UTF-8 file"));
    // The id and the typed name differ: lists in this table say `continue_last`, the user types
    // `--continue` or `-c`.
    o.push_back(
        detail::edited(detail::flag_arg("continue_last", "Continue the previous session instead of starting a new one"),
                       [](ArgSpec& a) {
                           a.long_name = "continue";
                           a.short_name = 'c';
                       }));
    o.push_back(detail::edited(
        root_option("resume", "ID_OR_NAME", V::Text,
                    "Resume a SPECIFIC session by id or name (vs `--continue` = the last one). Headless: "
                    "`-p \"\u2026\" --resume <id>`. Interactive: `--resume <id>` (no `-p`) launches the TUI "
                    "resumed on it \u2014 same as the `resume` subcommand"),
        [](ArgSpec& a) {
            // Together with the list of `ephemeral`, which names `continue_last`, this makes the
            // three session options exclude each other pairwise. `prompt` is not in it, since a
            // resumed session can also be run headless.
            a.conflicts = {"continue_last", "ephemeral"};
        }));
    o.push_back(root_option("provider", "PROVIDER", V::Text, "Provider to use (overrides config default)"));
    o.push_back(root_option("model", "MODEL", V::Text, "Model to use (overrides config provider model)"));
    // `run` asks early_language for the language from the raw words before it parses them, so that
    // the interface texts are applied by the time a parse error is printed. A change to this
    // option has to be checked against that early read.
    o.push_back(root_option("lang", "LANG", V::Text, "Set interface language (e.g. en, zh-CN, zh)"));
    o.push_back(detail::edited(root_option("config", "CONFIG", V::Path, "Path to config file"),
                               [](ArgSpec& a) { a.hint = ValueHint::File; }));
    // The spec only carries the path. seed_config_source picks between it and
    // `QUORVEL_SEED_CONFIG`, with the option first, and apply_seed_config turns a bad seed into a
    // warning rather than an error.
    o.push_back(detail::edited(
        root_option("seed_config", "PATH", V::Path,
                    "FIRST-RUN ONLY: seed the user's config from this file when they don't yet have one "
                    "(`~/.quorvel/config.toml` absent). Copies it in once, then never touches it again \u2014 the user "
                    "owns the writable copy. On read/parse failure, falls back to normal onboarding (never blocks "
                    "startup). For offline/managed deploys (e.g. a bundled `quorvel-default-config.toml` shipped next "
                    "to the binary): point this at that file via the launcher. Env: `QUORVEL_SEED_CONFIG`. No-op when "
                    "the user already has a config, so it's safe to always pass. Env `QUORVEL_SEED_CONFIG` is honored "
                    "as a fallback when the flag is absent"),
        [](ArgSpec& a) { a.hint = ValueHint::File; }));
    o.push_back(detail::edited(root_option("dir", "DIR", V::Path, "Working directory (defaults to current directory)"),
                               [](ArgSpec& a) {
                                   // Case matters: `-C` is the directory, `-c` is `--continue`.
                                   a.short_name = 'C';
                                   a.hint = ValueHint::Dir;
                               }));
    o.push_back(
        detail::edited(root_option("prompt", "PROMPT", V::Text,
                                   "Prompt to run in headless (non-interactive) mode. If omitted, launches the TUI"),
                       [](ArgSpec& a) { a.short_name = 'p'; }));
    o.push_back(detail::edited(
        root_option("prompt_file", "PATH", V::Path,
                    "Read the prompt from a file (alternative to -p). Useful for long prompts that would "
                    "exceed ARG_MAX or whose trailing newlines matter"),
        [](ArgSpec& a) {
            a.hint = ValueHint::File;
            // States again what the `headless_input` group says with `multiple = false`; the two
            // have to agree.
            a.conflicts = {"prompt"};
        }));
    o.push_back(detail::edited(
        detail::flag_arg("ephemeral", "Run without creating, resuming, or writing session state (headless only)"),
        [](ArgSpec& a) {
            // Names the group, so either `--prompt` or `--prompt-file` meets it.
            a.requirements = {"headless_input"};
            a.conflicts = {"continue_last"};
        }));
    o.push_back(
        detail::edited(detail::flag_arg("no_tools",
                                        "Expose no tools, MCP servers, skills tools, or child-agent tools to the "
                                        "model (headless only)"),
                       [](ArgSpec& a) { a.requirements = {"headless_input"}; }));
    o.push_back(detail::edited(root_option("output_format", "OUTPUT_FORMAT", V::Text,
                                           "Headless stdout format: assistant text (default) or versioned JSON Lines"),
                               [](ArgSpec& a) {
                                   a.possible_values = {"text", "jsonl"};
                                   a.default_value = "text";
                                   // The default above gives the option a value in an interactive
                                   // launch as well. The requirement fits only as long as a
                                   // default does not count as typed; otherwise `quorvel` without
                                   // a prompt would be refused.
                                   a.requirements = {"headless_input"};
                               }));
    o.push_back(
        detail::edited(detail::flag_arg("verbose",
                                        "Show tool calls, token usage, and turn summary on stderr (headless mode "
                                        "only). Without this flag, headless output is the assistant reply only"),
                       [](ArgSpec& a) { a.short_name = 'v'; }));
    o.push_back(detail::flag_arg("dev",
                                 "Disable auto-update for this launch. Skips applying any staged upgrade and skips the "
                                 "detached background stager. Use it while developing locally, so that a freshly "
                                 "built copy is not silently replaced by the released one"));
    // `review` declares an option with this same id, so look at both when changing either. In this
    // table `global` is set on this option alone.
    o.push_back(
        detail::edited(detail::flag_arg("no_telemetry", "Disable telemetry for this invocation"), [](ArgSpec& a) {
            a.global = true;
            a.default_value = "false";
        }));
    o.push_back(detail::edited(
        detail::flag_arg("dangerously_skip_permissions",
                         "Skip all permission prompts \u2014 auto-approve every tool call (bash, file edits, MCP, "
                         "etc.). The TUI shows a red \u26a0 BYPASS badge while active. Use in CI/CD, eval "
                         "harnesses, or when you trust the agent's built-in safety constraints"),
        [](ArgSpec& a) {
            a.short_name = 'y';
            a.default_value = "false";
        }));
    // The conflict names the group, so it covers `--prompt` and `--prompt-file` at once, and a
    // third member would be covered without a change here.
    o.push_back(
        detail::edited(detail::flag_arg("tui",
                                        "Open the full-screen UI assembled from plugin rows for this launch, whatever "
                                        "`[ui] screen` says. It is also what opens without a flag"),
                       [](ArgSpec& a) { a.conflicts = {"headless_input"}; }));
    o.push_back(detail::flag_arg("mascot", "On the row-assembled screen: show the mascot"));
    o.push_back(root_option("theme", "THEME", V::Text,
                            "On the row-assembled screen: `auto` (ask the terminal), `dark` or `light`. Without it, "
                            "`[ui] theme` from the config file"));
    o.push_back(
        detail::flag_arg("probe_terminal",
                         "Print what the terminal says its colours are and what every colour role of the "
                         "row-assembled screen resolves to on it, then exit. For a screen that is hard to read: it "
                         "says whether the terminal answered at all"));
    o.push_back(detail::flag_arg("no_mouse",
                                 "On the row-assembled screen: leave the mouse to the terminal (its own selection "
                                 "works)"));
    // `tui` in turn excludes `headless_input`, so `--tui --audit -p x` breaks one rule and
    // `--audit -p x` the other; `demo` is bound the same way.
    o.push_back(
        detail::edited(detail::flag_arg("audit",
                                        "With --tui: check that the screen's composition is sound, and exit. Needs no "
                                        "terminal and no provider"),
                       [](ArgSpec& a) { a.requirements = {"tui"}; }));
    o.push_back(detail::edited(detail::flag_arg("demo", "With --tui: print one composed frame of the screen, and exit"),
                               [](ArgSpec& a) { a.requirements = {"tui"}; }));
    return o;
}

}  // namespace

// Order matters throughout: the option table comes first, the `Cli` group copies its ids, the
// subcommands are attached, and only then is the whole definition handed to build_tree.
CommandSpec root_command() {
    CommandSpec root;
    root.name = std::string(kProgramName);
    root.version = std::string(kVersionText);
    root.about = std::string(kAboutText);
    root.args = root_options();

    GroupSpec all;
    all.id = "Cli";
    // Copies the ids and leaves `root.args` intact. The loop has to follow the assignment of
    // `root.args`: run earlier, it would produce an empty group. An option added to root_options
    // joins without further work.
    for (const ArgSpec& a : root.args) all.args.push_back(a.id);
    root.groups.push_back(std::move(all));
    GroupSpec headless;
    // `ephemeral`, `no_tools`, `output_format` and `tui` refer to this id as a plain string, so
    // the compiler will not notice a mismatch after a rename.
    headless.id = "headless_input";
    headless.args = {"prompt", "prompt_file"};
    headless.multiple = false;
    root.groups.push_back(std::move(headless));

    // Must precede build_tree, which takes `root` over; whatever is attached to `root` afterwards
    // would not be in the tree that is returned.
    attach_subcommands(root);
    return build_tree(std::move(root));
}

}  // namespace quorvel::cli
