#!/usr/bin/env bash
# Whole-process start-up cost: `quorvel --version` and `--help` against /bin/true, each launched the
# same way (fork and exec from one timing process, output to /dev/null), interleaved so that load
# on the machine hits all of them alike. Prints median wall times and median CPU times (user and
# system), the latter steadier on a busy machine.
# Usage: bench/version_timing.sh [path/to/quorvel] [runs]
set -euo pipefail
binary=${1:-build/quorvel}
runs=${2:-200}
[[ -x $binary ]] || { echo "no executable at $binary (build it first)" >&2; exit 1; }
q=$(printf '%q' "$binary")
exec python3 "$(dirname "$0")/process_timing.py" "$runs" \
  "/bin/true" "/bin/true" \
  "quorvel --version" "$q --version" \
  "quorvel --help" "$q --help"
