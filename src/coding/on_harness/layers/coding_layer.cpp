// The coding layer, in two parts: the product's rows around the base tree and, above the runtime
// patches, the rows configured per runtime.
#include "coding/on_harness/layers/embedded_layers.hpp"

namespace quorvel::coding::on_harness::layers {

// Supplies the product's two TOML layers, which are separate texts because the runtime patches go
// between them. The first changes rows of the base tree by id and inserts the product's rows, many
// of them disabled, so that a later layer can switch them on. The second has the last word: it
// removes `skills-advert`, which the first inserted, and adds rows that need values of the current
// runtime. Only the second holds placeholders, and these have to be filled before it is parsed,
// because a bare `{model}` is not valid TOML.
std::string_view coding_layer_first_text() {
    // The two patches come first and reach rows that the base tree inserted, so this text depends
    // on being stacked above it. A disabled row still has its place and its `config`: `trace`
    // keeps its three settings while it is off, for example. When swapping a world tool for its
    // local twin, change both rows in the same layer.
    return R"toml(# No turn budget by default (0 = no limit); the configuration patches a budget back.
[[patch]]
id = "round-cap"
config = { max_rounds = 0 }

# The log goes to the session store instead, which the host puts behind this id.
[[patch]]
id = "session-persistence-jsonl"
disabled = true

# File, search and shell tools routed through the execution world, so the fence and approvals
# apply to all of them.
[[insert]]
name = "tool-fs-world"

[[insert]]
name = "tool-search-world"

[[insert]]
name = "tool-ast-grep"

[[insert]]
name = "tool-bash-world"

# Local twins of the world tools: they claim the same tool names, so enabling one means
# disabling its twin.
[[insert]]
name = "tool-fs"
disabled = true

[[insert]]
name = "tool-search"
disabled = true

[[insert]]
name = "tool-bash"
disabled = true

[[insert]]
name = "skills"

# Removed again above the runtime patches: the product lists the whole catalogue instead.
[[insert]]
name = "skills-advert"

[[insert]]
name = "codeintel"

[[insert]]
name = "code-graph"

# No search provider here: the environment and then the tool's default decide.
[[insert]]
name = "tool-web"

# Enabled only when the front end hands over a model catalogue.
[[insert]]
name = "models-host"
disabled = true

[[insert]]
name = "llm-utility-selected"
disabled = true

[[insert]]
name = "model-catalog"

[[insert]]
name = "tool-code-review"

[[insert]]
name = "memory"

[[insert]]
name = "recall"

[[insert]]
name = "tool-session-reference"

[[insert]]
name = "task-specifications"

[[insert]]
name = "tool-todo"

# The coding todo hook already puts the list at the tail of every request.
[[insert]]
name = "todo-reminder"
disabled = true

[[insert]]
name = "tool-ask"

[[insert]]
name = "subagent-in-process"

[[insert]]
name = "team-in-process"

# Enabled by the host when it has MCP servers.
[[insert]]
name = "mcp"
disabled = true

# Hard boundaries first, then rules, then the gates that ask.
[[insert]]
name = "delegation-bounds"

[[insert]]
name = "skill-permissions"

[[insert]]
name = "permissions"

[[insert]]
name = "sensitive-paths"
config = { allow = [], deny = [] }

# `ui-handle` claims the `approval` seam and a seam has one provider: this stays dormant.
[[insert]]
name = "approval"
config = { mode = "deny-risky" }
disabled = true

# This product asks through its driver, not the terminal.
[[insert]]
name = "approval-interactive"
disabled = true

# Turned on by the plan switch.
[[insert]]
name = "plan-mode"
disabled = true

# After the hard boundaries, ahead of the auto-approving gates; enabled when hooks were found.
[[insert]]
name = "cc-hooks"
disabled = true

# A driver renders instead; otherwise every token would be printed twice.
[[insert]]
name = "trace"
config = { stream = true, tools = true, summary = true }
disabled = true

[[insert]]
name = "session-title-on-first-prompt"

# `ui-handle` claims `user-questions`.
[[insert]]
name = "user-questions-unattended"
disabled = true

[[insert]]
name = "telemetry"
disabled = true
)toml";
}

// Returns the unfilled template. The placeholders stand without quotes because the substituted
// literal brings its own, while `{force_verify}` becomes a bare boolean. A new placeholder used
// here also needs an entry in the table of `fill_placeholders`; otherwise its spelling stays in
// the text and parsing fails.
std::string_view coding_layer_second_text() {
    // With the working directory `/src/app`, the first row's line becomes `config = { working_dir
    // = "/src/app" }`. The outer brace survives because a space follows it, so it matches no
    // placeholder name.
    return R"toml(# Approval gates reached through the `approval` seam.
[[insert]]
name = "tool-open-file-workspace"
config = { working_dir = {working_dir} }

[[insert]]
name = "tool-credential-shell"

[[insert]]
name = "tool-write-approval"
config = { working_dir = {working_dir} }

[[insert]]
name = "tool-bash-workspace"
config = { working_dir = {working_dir} }

# An oversized tool result is stored whole and shown as head and tail.
[[insert]]
name = "tool-output-artifact"
config = { dir = {artifacts} }

# Person-supplied patches stay outside model output and shell arguments.
[[insert]]
name = "tool-patch"

[[remove]]
id = "skills-advert"

[[insert]]
name = "skill-catalog-inline"

[[insert]]
name = "skill-first"

# Outermost on tool execution, above every approval gate.
[[insert]]
name = "execution-policy"

[[insert]]
name = "opener-local"

[[insert]]
name = "tool-open-file"

# The harness's generic persona goes (silent when absent); the product's own takes its place.
[[remove]]
id = "persona-coding"

[[insert]]
name = "persona-quorvel"
config = { model = {model}, product = {product}, provider = {provider} }

# `force` is true when nobody watches the run.
[[insert]]
name = "verify-cadence"
config = { working_dir = {working_dir}, force = {force_verify} }

# Empty by default, so a default configuration sends what it always sent.
[[insert]]
name = "chat-options"

[[insert]]
name = "tool-intent"

[[insert]]
name = "context-maintenance"

# The driver protocol; claims the `approval` and `user-questions` seams.
[[insert]]
name = "ui-handle"
)toml";
}

}  // namespace quorvel::coding::on_harness::layers
