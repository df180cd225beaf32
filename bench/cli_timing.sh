#!/usr/bin/env bash
# Whole-process cost of the command-line answers that need no runtime (`review --help`, a bare
# group's help, completion scripts) against /bin/true. Prints median wall and CPU times.
# Usage: bench/cli_timing.sh [path/to/quorvel] [runs]
set -euo pipefail
binary=${1:-build/quorvel}
runs=${2:-200}
[[ -x $binary ]] || { echo "no executable at $binary (build it first)" >&2; exit 1; }
q=$(printf '%q' "$binary")
exec python3 "$(dirname "$0")/process_timing.py" "$runs" \
  "/bin/true" "/bin/true" \
  "quorvel review --help" "$q review --help" \
  "quorvel mcp" "$q mcp" \
  "quorvel completion bash" "$q completion bash" \
  "quorvel completion zsh" "$q completion zsh"
