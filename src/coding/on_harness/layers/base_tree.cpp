// The base tree: the generic agent every coding tree is built on.
#include "coding/on_harness/layers/embedded_layers.hpp"

namespace quorvel::coding::on_harness::layers {

// Supplies the lowest layer of a coding tree as TOML made up of `[[insert]]` tables. Each `name`
// is an id that the row catalogue also lists, so renaming a row means changing both places. Rows
// without an `id` are addressed by their name in later layers, as the coding layer does when it
// patches `round-cap`, while `llm`, `fs` and `shell` have ids separate from the plugin behind
// them. The view points at a string literal, so it stays valid for the whole run and nobody has to
// free it.
std::string_view base_tree_text() {
    // The raw string starts right after the parenthesis, so the text has no blank first line, and
    // its quotes need no escaping. Two sizes are in bytes: 8388608 is 8 * 1024 * 1024 for images
    // and 65536 is 64 * 1024 for tool results. `round-cap` at 24 is tighter than the loop's own
    // 100.
    return R"toml(# Where the product keeps its data; rows that read it refuse to mount without it.
[[insert]]
name = "product-dirs"

# The agent registry, then the slots that other rows contribute to (a contribution to an
# unfilled slot is dropped, so they come early).
[[insert]]
name = "agents"

[[insert]]
name = "operations"

[[insert]]
name = "commands"

# The session log, its projections and its file.
[[insert]]
name = "session"

[[insert]]
name = "session-projection"

[[insert]]
name = "session-persistence-jsonl"

[[insert]]
name = "tools"

[[insert]]
name = "system-prompt"

[[insert]]
name = "self-knowledge"

[[insert]]
name = "project-instructions"

# The model sits at the fixed id `llm` so that another plugin can be put behind it.
[[insert]]
id = "llm"
name = "llm-quorvel-config"

# The execution world: unfenced unless `root` is given.
[[insert]]
id = "fs"
name = "fs-local"

[[insert]]
id = "shell"
name = "bash-local"

# Own row so that replacing `llm` keeps it; unset means the endpoint's default.
[[insert]]
name = "reasoning-effort"
config = {}

[[insert]]
name = "round-cap"
config = { max_rounds = 24, max_seconds = 0 }

[[insert]]
name = "llm-retry"
config = { attempts = 6, backoff_ms = 3000, cap_ms = 30000, recovery_wait_secs = 300 }

# 0 disables the whole-request deadline.
[[insert]]
name = "llm-request-timeout"
config = { request_secs = 0 }

[[insert]]
name = "llm-rate-limit"
config = { max_waits = 5, max_wait_secs = 120, fallback_secs = 5 }

[[insert]]
name = "compaction-overflow"
config = { max_attempts = 3 }

[[insert]]
name = "truncation-recovery"
config = { max_continuations = 4 }

[[insert]]
name = "llm-stream-recovery"
config = { max_recoveries = 3 }

[[insert]]
name = "image-budget"
config = { max_bytes = 8388608 }

[[insert]]
name = "reasoning-filter"

[[insert]]
name = "compaction-tail"
config = { threshold = 0.75, keep_turns = 2 }

# Exact repetition (same calls, same results), then coarse repetition (same calls).
[[insert]]
name = "tool-loop-guard"
config = { warn_after = 3, stop_after = 4 }

[[insert]]
name = "repeat-fuse"
config = { nudge_at = 3, stop_at = 6 }

# Tool policy, in wrap order: repair, rules, approve, cap.
[[insert]]
name = "tool-args-repair"

[[insert]]
name = "tool-result-cap"
config = { max_bytes = 65536 }

# Without this row a round's calls run one at a time.
[[insert]]
name = "tool-exec-parallel"
config = { max_parallel = 4 }

# The driver; its `max_rounds` is the runaway fuse, the budget is `round-cap`.
[[insert]]
name = "agent-loop"
config = { max_rounds = 100 }

[[insert]]
name = "session-title-first-prompt"

[[insert]]
name = "token-budget"
config = { max_prompt_tokens = 0 }
)toml";
}

}  // namespace quorvel::coding::on_harness::layers
