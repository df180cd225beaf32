#!/usr/bin/env bash
# Whole-process start-up cost: `quorvel --version` and `--help` against /bin/true, and the start-up
# phase up to the launch (log file, banner, runtime threads, then a prompt file that is not there,
# status 2) in a throw-away home; each launched the same way (fork and exec from one timing process, output to /dev/null), interleaved so that load
# on the machine hits all of them alike. Prints median wall times and median CPU times (user and
# system), the latter steadier on a busy machine.
# Usage: bench/version_timing.sh [path/to/quorvel] [runs]
set -euo pipefail
binary=${1:-build/quorvel}
runs=${2:-200}
[[ -x $binary ]] || { echo "no executable at $binary (build it first)" >&2; exit 1; }
q=$(printf '%q' "$binary")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
python3 "$(dirname "$0")/process_timing.py" "$runs" \
  "/bin/true" "/bin/true" \
  "quorvel --version" "$q --version" \
  "quorvel --help" "$q --help" \
  "quorvel start-up to the launch" "env QUORVEL_HOME=$home $q --prompt-file $home/no-prompt"
