// The configuration file's self-description, as the model reads it through `describe_self`.
#include "coding/host_rows/config_file_row.hpp"

#include <string_view>

namespace quorvel::coding::host_rows {

namespace config_file_text_detail {

// Builds one string from three lead fragments, two runtime values and a fixed list of settings.
// The function starts with the first fragment, then appends the path, the second fragment, the
// product, the third fragment, a newline and the list. The fragments are parts of one sentence
// whose backticks and spaces meet around the inserted values, so they read properly in that order
// only. Nothing here opens or parses a configuration file: the defaults and limits in the list are
// plain text, and no code in it ties them to the values the runtime applies.
constexpr std::string_view kConfigLeadBeforePath = R"txt(CONFIG FILE. This runtime was configured from `)txt";
// Closes the backtick that the previous fragment leaves open, so that the path shows as inline
// code. With path `/etc/app/config.toml` and product `Demo` the lead reads: configured from
// `/etc/app/config.toml` — the Demo home's `config.toml`.
constexpr std::string_view kConfigLeadBeforeProduct = R"txt(` — the )txt";
// Begins with a space because the product name is appended without one. It has no line break at
// its end, so the function has to add one before the list.
constexpr std::string_view kConfigLeadRest = R"txt( home's `config.toml`, unless the front end was started with `--config <file>`. It read the file when it was built and does not watch it: an edit reaches a runtime built after the file is read again (a new session, or a restart). Switching the model is `/model`, not an edit.)txt";
// A raw literal: its line breaks and hyphens reach the model exactly as typed, and parentheses or
// quotes inside need no escape, because only the closing delimiter with `txt` ends it. Some of the
// numbers depend on each other. For the long wait, 32 attempts at 900 seconds make 28800 seconds,
// the stated elapsed limit, so changing one of the three alone makes another limit bite first. The
// output threshold of 51200 lies inside its stated clamp of 46080 to 4194304, so the default
// passes unclamped.
constexpr std::string_view kConfigTakes = R"txt(What this runtime takes from it:
- Model: `default_model` names a `[models.<id>]` entry (`account`, `model`, and optional `context_window`, `max_tokens`, `supports_vision`, `reasoning_effort`, `capable_model`, `note`) whose `account` is a `[provider_accounts.<id>]` entry (`provider`, `api_key`, `base_url`, optional `headers` map). Headers can authenticate with an empty API key; custom names override defaults. Header values are secrets. The legacy form is `default_provider` naming a `[providers.<name>]` entry (`type`, `model`, `api_key`, `base_url`, …); `default_model` wins. An `api_key` may be written `${VAR}`. `capable_model` ranks models for `task` and `team`: the lowest rank is the fast tier, the highest the capable one.
- `[skills]` `extra_dirs`: additional trusted skill roots, e.g. [`~/shared-skills`]. Relative paths use the session working directory; `~` uses the user home. Standard roots take precedence over extra roots; later extra roots win among themselves. Skill files can contain executable workflows. Existing permission checks still apply. Directory configuration is read when this runtime is configured; skill reload re-reads those directories, not config.toml.
- `evaluator_provider`: the model that judges whether a `/goal` is met.
- `[goal.recovery]`: transient goal outage recovery, using the selected model. `max_attempts` (default 12) and `max_elapsed_secs` (1800) bound new retries; `base_delay_secs` (30) / `max_delay_secs` (300) set backoff. `evaluator_max_attempts` (3) retries only the verdict, with `evaluator_timeout_secs` (600) per attempt. Zero attempts disables that tier. Optional `[goal.recovery.long_wait]` adds low-frequency main retries after that: `max_attempts` (32), `max_elapsed_secs` (28800), `interval_secs` (900). Omit the table to disable long waits; zero short attempts disables both stages. Existing goal caps and permissions still apply. Automatic retries stop on process exit; native persistent sessions restore unfinished goals paused for review.
- `[compaction]` `token_limit`: optional positive prompt-token budget for earlier automatic history summarization; omit to keep the window-relative policy. Applied when the agent is rebuilt; the model's physical context window is unchanged.
- `[modes.plan]` and `[modes.build]` optionally bind a `model` selection id and `reasoning_effort` (unset inherits the model profile; `default` uses the API default). Cross-mode transitions apply them for this session without writing `default_model`; `/model` temporarily overrides until the next mode transition. Configure via `/config` or WebUI mode settings.
- `[permissions]` `automation_approval`: `always` (default, consent for each schedule change) or `inherit` (preauthorize schedule changes only in current Auto mode; does not elevate scheduled task execution). Apply via capability reprepare. `default_mode`: startup mode (`build`, `plan`, `accept-edits`, `auto`); explicit -y overrides it; temporary mode switches do not save it. `allow` / `deny`: rules such as `Bash(git *)`, `Read(<path>)` or `mcp__<server>__<tool>`. `deny` wins, and `allow` never opens a sensitive path.
- `[coding]` `max_rounds` (per turn; 0 = no cap; `QUORVEL_TURN_MAX_ROUNDS` wins), `repeat_stop_rounds` (stop a turn after this many rounds of the very same tool calls; default 6, 0 = never; a round that waited a minute or more is not counted) and `shell_guard_policy`: a shell command that reaches for credentials is asked about (`prompt`, the default), refused and the turn ended (`strict`), or left to the ordinary approval rules (`off`).
- `[loop_config]` `max_rounds`: how many passes a `/loop` may run (default 100; 0 = no cap).
- `[subagent]` `max_concurrent` (default 3) and `max_rounds` (default 0 = unbounded) for delegated execution; `[team]` `max_members` (default 6) limits the persistent roster, including idle members; `codex` / `claude` = `off` | `read-only` | `accept-edits` | `auto`, and `[[subagent.external]]` entries (`name`, `kind` = `codex` | `claude-code`, `model`, `permission`, `timeout_secs`, `enabled`), add the Codex or Claude Code CLI as a delegate where the front end allows it.
- `[tools.todo]` `enabled`, and `eager` = `auto` | `preferred` | `always`.
- `[tools.verrow]` `tool_search` (default true): discover Verrow schemas via `builtin_search`; false sends them eagerly.
- `[tools.mcp]` `tool_search`: `on` (default), `auto`, or `off`; lazily expose large MCP schemas through `mcp_search`, without changing approvals.
- `[tools.search]` `respect_gitignore`, `include_hidden`, `follow_symlinks`, `timeout_secs`, `max_entries`: Glob/Grep discovery defaults; per-project search.toml under the product settings directory overrides individual keys; permissions still apply.
- `[tools.output]` `threshold_bytes`: a tool result larger than this (default 51200, clamped to 46080..=4194304) is saved whole and shown as a head + tail preview that `fetch_output` reads past; `QUORVEL_TOOL_OUTPUT_THRESHOLD_BYTES` wins.
- `[lsp]` `enabled`, `auto_detect`, `ide_discovery_dir` (opt-in private window discovery), `ide_connection_file` (private IDE window binding path), and `[lsp.servers.<extension>]` = `{ command, args, root_markers, disabled, init_options_file or init_options, init_options_mode = on|auto|off, settings_file or settings }`. `[lsp.features]` and service `features` select definition/references/hover/diagnostics/document_symbols with on|auto|off. `[lsp] trace = off|messages|verbose` enables bounded, redacted protocol logging. Relative LSP JSON files use the user config directory. Use the lsp tool probe/status/reload operations to diagnose initialization and reread JSON files; command/policy changes require a new runtime.
- `[web_search]` `provider` = `exa` | `duckduckgo`, and `api_key` for Exa; the `QUORVEL_WEB_SEARCH_PROVIDER` and `EXA_API_KEY` environment variables win.
- `keep_interrupted_context` (keep a cancelled turn's partial work; default true), `language` (`en` | `zh_CN`), `[network]` `upstream_retry_max_attempts`, and `[datalog]` `enabled` / `dir`.
Sections not listed here are read by the front end, not by this runtime. `describe_self` with `aspect: settings` lists the settings that are safe to edit and when each takes effect.)txt";

}  // namespace config_file_text_detail

// Reads the binding and keeps nothing, so equal bindings give equal text. Both values go in
// verbatim, with no quoting beyond the backticks in the fragments. The sentence relies on both
// being filled: an empty product would leave `the` and `home's` with two spaces between them.
std::string config_file_description(const ConfigFileBinding& binding) {
    namespace d = config_file_text_detail;
    // The conversion is spelled out because a string view does not turn into a string implicitly.
    // The appends below then extend this one buffer.
    std::string out(d::kConfigLeadBeforePath);
    out += binding.path.string();
    out += d::kConfigLeadBeforeProduct;
    out += binding.product;
    out += d::kConfigLeadRest;
    // Neither neighbour supplies a line break here; without this one the heading of the list would
    // run on from the last sentence of the lead.
    out += '\n';
    // The list ends in a full stop and no newline, so a caller that joins more text to the result
    // must bring its own separator.
    out += d::kConfigTakes;
    return out;
}

}  // namespace quorvel::coding::host_rows
