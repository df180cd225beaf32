// The `review` subcommand: its long about text and its twenty-eight options.
#include <utility>

#include "cli/detail/arg_builders.hpp"
#include "cli/detail/subcommand_specs.hpp"
#include "cli/value_types.hpp"

namespace quorvel::cli::detail {

namespace {

// Assigns `conflicts` as a whole after option_arg has built the spec. An empty list declares
// nothing from this side, though another option may still name this one in its own list.
ArgSpec review_text(std::string id, std::vector<std::string> conflicts, std::string help) {
    ArgSpec a = option_arg(std::move(id), ValueType::Text, std::move(help));
    a.conflicts = std::move(conflicts);
    return a;
}

// The declared type stays Text for numbers too; the unsigned width enters only through `check`.
// Conflicts and defaults are not parameters here, so options that need them are wrapped in
// `edited`.
ArgSpec review_number(std::string id, UnsignedType type, std::string help) {
    ArgSpec a = option_arg(std::move(id), ValueType::Text, std::move(help));
    a.check = unsigned_check(type);
    return a;
}

}  // namespace

// Options refer to each other by id, the underscore form such as `diff_file`, and not by what the
// user types (`--diff-file`), so renaming an id means changing each conflict list that names it.
CommandSpec review_subcommand() {
    CommandSpec c = command_spec("review", "Review a diff and report structured findings, then exit");
    // Starts with the same sentence as the short text passed to command_spec; change the two
    // together.
    c.long_about =
        "Review a diff and report structured findings, then exit.\n\n"
        "The one-shot form: no session, no screen. `/review` inside a session is the same agent reached the other "
        "way. Takes a git range, a PR, or a diff on stdin \u2014 `glab mr diff 5 | quorvel review --diff-file -`.";
    std::vector<ArgSpec>& a = c.args;
    // The diff sources exclude each other with each pair written once: `base` and `staged` name
    // `pr` and `diff_file`, `pr` names `diff_file`, and `diff_file` names none. `base` and
    // `staged` do not name each other. A new source has to be worked into this chain and into the
    // lists of `task` and `task_file`.
    a.push_back(review_text("base", {"pr", "diff_file"},
                            "Base git ref to diff against (reviews `<base>...HEAD`). Omit to review uncommitted "
                            "changes (`git diff HEAD`)"));
    a.push_back(edited(flag_arg("staged", "Review only staged changes (`git diff --staged`)"), [](ArgSpec& s) {
        s.conflicts = {"pr", "diff_file"};
    }));
    a.push_back(edited(review_number("pr", kUnsigned64,
                                     "Review a GitHub pull request by number (`gh pr diff <N>`; needs the `gh` CLI)"),
                       [](ArgSpec& s) { s.conflicts = {"diff_file"}; }));
    a.push_back(review_text("diff_file", {},
                            "Review a diff from a file, or `-` for stdin (works with any forge: GitLab/daskel MRs, "
                            "CI artifacts, etc. \u2014 e.g. `glab mr diff 5 | quorvel review --diff-file -`)"));
    a.push_back(edited(option_arg("repo", ValueType::Path, "Repository root (default: current directory)"),
                       [](ArgSpec& s) { s.default_value = "."; }));
    // For this option and the two after it the environment variable stands only in the help; no
    // field set here ties it to the option, so the precedence is not settled in this spec.
    a.push_back(review_text("model", {}, "Model id (overrides $QUORVEL_MODEL)"));
    a.push_back(review_text("api_key", {}, "Provider API key (overrides $QUORVEL_API_KEY)"));
    a.push_back(review_text("base_url", {}, "Provider base URL (overrides $QUORVEL_BASE_URL)"));
    a.push_back(review_text("provider", {},
                            "Named `[providers.<name>]` entry to use from the config file (overrides the config's "
                            "`default_provider`)"));
    a.push_back(option_arg("config", ValueType::Path, "Config file path (default: ~/.quorvel/config.toml)"));
    a.push_back(flag_arg("no_telemetry", "Disable anonymous usage telemetry for this invocation"));
    a.push_back(review_text("system_prompt", {},
                            "FULLY override the reviewer system prompt with this text (replaces the built-in persona "
                            "entirely \u2014 you must then tell the model about its tools + report_finding)"));
    // The file form names the text form, so only this side carries the pair. The two `append_`
    // options form a second, separate pair: a replaced prompt and an appended section may be given
    // in one call.
    a.push_back(review_text("system_prompt_file", {"system_prompt"},
                            "Like --system-prompt, but read the full prompt from a file (`-` for stdin)"));
    a.push_back(review_text("append_system_prompt", {},
                            "APPEND an extra section after the system prompt (built-in persona or the "
                            "--system-prompt override). The normal customization channel: domain rules, ignore "
                            "lists, repo style guides, PR metadata \u2014 keeps the built-in reviewer instructions "
                            "intact"));
    a.push_back(review_text("append_system_prompt_file", {"append_system_prompt"},
                            "Like --append-system-prompt, but read the section from a file (`-` for stdin)"));
    a.push_back(option_arg("rules_dir", ValueType::Path,
                           "Override built-in language review rules from this directory (`<dir>/<name>.md`, e.g. "
                           "go.md / sql.md) \u2014 hot-tune rules without a rebuild. Missing names fall back to the "
                           "built-ins"));
    a.push_back(flag_arg("no_rules",
                         "Disable the built-in language-rules injection entirely (e.g. for prompt A/B experiments "
                         "that need a clean prompt)"));
    // Lists each diff source because a custom task skips the diff: `--task x --pr 5` would ask for
    // a diff that is never computed. `repo` is not in the list and may accompany a task.
    a.push_back(review_text("task", {"base", "staged", "pr", "diff_file"},
                            "Run a CUSTOM task instead of diff review (for chat / explain / summary). Replaces the "
                            "built-in \"review this diff\" task with this text and SKIPS diff computation \u2014 the "
                            "caller puts everything the model needs (question, target code, any diff context) into "
                            "the text. Pair with --system-prompt to set the persona and --json to read the answer "
                            "from `text`"));
    a.push_back(review_text("task_file", {"task", "base", "staged", "pr", "diff_file"},
                            "Like --task, but read the task from a file (`-` for stdin)"));
    // The only number here with a default, written as text just as a user would type it: 180
    // seconds, three minutes. The other numbers set none, so leaving them out stays visible as no
    // value.
    a.push_back(edited(review_number("stream_timeout", kUnsigned64,
                                     "Max seconds to wait for each stream event before failing the run (liveness "
                                     "guard against a stalled provider). Raise it for slow providers / very large "
                                     "contexts"),
                       [](ArgSpec& s) { s.default_value = "180"; }));
    a.push_back(review_number(
        "max_rounds", kUnsigned32,
        "Hard cap on LLM rounds (tool-call iterations) for this review \u2014 the round safety fuse. Omit \u21d2 "
        "UNLIMITED. On a large repo a small diff can otherwise send the model grepping/reading for an unbounded "
        "number of rounds; engineering callers bound it (e.g. `--max-rounds 35`). On the cap the run stops and "
        "reports findings gathered so far"));
    // The two time limits cover different stalls. By the help texts, a stream that goes silent
    // ends after the default 180 seconds, while one that keeps sending keepalive bytes resets that
    // timer and runs on until this cap, with 900 after fifteen minutes.
    a.push_back(review_number(
        "max_duration", kUnsigned64,
        "Absolute wall-clock cap (seconds) on the whole review. Omit \u21d2 UNLIMITED. The only guard that also "
        "fires while a provider stalls mid-stream (keepalive bytes defeat `--stream-timeout`'s idle timer, and "
        "`--max-rounds` only checks at round boundaries). On the cap the run stops and reports findings gathered "
        "so far. E.g. `--max-duration 900`"));
    // The 128000 fallback must not become a default_value here: an omitted option would then carry
    // a value too, and the config provider's `context_window` could no longer be told to take
    // effect.
    a.push_back(review_number(
        "context_window", kUnsigned32,
        "Model context window in tokens \u2014 how much history the reviewer keeps before compacting. Overrides the "
        "config provider's `context_window` and the 128k built-in default. Set it to the REAL window of the "
        "provider behind `--base-url`/`--model` (e.g. a 1M custom LLM), so a wide-impact diff doesn't force the "
        "agent to re-read files it already saw. Omit \u21d2 config value, else 128000"));
    a.push_back(flag_arg("json", "Emit findings as JSON instead of a human-readable report"));
    a.push_back(flag_arg("no_web",
                         "Disable the `web_search` tool for this review. Use when the runtime has no/blocked web "
                         "egress, so a web_search attempt can't fail and abort the whole review. Other read-only "
                         "tools are unaffected. Default: web_search stays available"));
    // Absent and 0 are opposites: no value means no limit, 0 means the graph tools are never
    // mounted. With 8000, a repo of 8000 indexable files still gets them and one of 8001 does not.
    a.push_back(review_number(
        "graph_max_files", kUnsigned32,
        "Mount the code-graph tools (find_references/trace_callers/\u2026) only when the repo has AT MOST this many "
        "git-tracked indexable source files; above it they're dropped (grep-only), since their O(repo) tree-sitter "
        "graph build blows the wall-clock budget on huge repos for no measured quality gain. Omit \u21d2 UNLIMITED "
        "(always mount \u2014 bare-CLI default). Engineering callers reviewing huge repos (e.g. a kernel on NFS) set "
        "e.g. `--graph-max-files 8000`. Pass `0` to never mount the graph (force grep-only)"));
    a.push_back(flag_arg("no_coverage",
                         "Skip the coverage re-review pass (second agent pass over changed files that got zero "
                         "findings). Engineering callers use this for isolated monorepo recipe PRs where a second "
                         "pass mostly re-reads scaffold and burns the wall-clock budget. Default: coverage stays on "
                         "after a finished first pass"));
    a.push_back(edited(
        option_arg("skill_dirs", ValueType::Path,
                   "Load skill tools (`use_skill` / `list_skills`) from this directory. Repeatable (LOW\u2192HIGH "
                   "priority; later dirs override earlier on name collision). Each dir is scanned for `SKILL.md` "
                   "(directory skill with bundled `scripts/` / `references/`) or single `<name>.md` files. Omit "
                   "\u21d2 NO skill tools mounted (bare-CLI behavior); only some deployments / repos opt into skills",
                   "DIR"),
        [](ArgSpec& s) {
            // The id is plural, while the user types one directory per `--skill-dir`, so the long
            // name is set apart from the id.
            s.long_name = "skill-dir";
            // Order counts between repeats: with `--skill-dir a --skill-dir b`, a skill found in
            // both is taken from `b`.
            s.repeatable = true;
        }));
    // Runs after the last push_back, when `c` holds the complete option list; an option added
    // below this call would come too late for a group built from that list.
    add_record_group(c, "ReviewArgs");
    return c;
}

}  // namespace quorvel::cli::detail
