#!/usr/bin/env bash
# Whole-process cost of the command-line answers that need no runtime: `review --help`, a bare
# group's help and `completion bash`, against /bin/true, each launched the same way (fork and exec
# from one timing process, output to /dev/null), interleaved so that load on the machine hits all
# of them alike. Prints median wall times and median CPU times (user and system).
# Usage: bench/cli_timing.sh [path/to/quorvel] [runs]
set -euo pipefail
binary=${1:-build/quorvel}
runs=${2:-200}
[[ -x $binary ]] || { echo "no executable at $binary (build it first)" >&2; exit 1; }
exec python3 - "$binary" "$runs" <<'PY'
import resource, statistics, subprocess, sys, time
binary, runs = sys.argv[1], int(sys.argv[2])
commands = {
    "/bin/true": ["/bin/true"],
    "quorvel review --help": [binary, "review", "--help"],
    "quorvel mcp": [binary, "mcp"],
    "quorvel completion bash": [binary, "completion", "bash"],
    "quorvel completion zsh": [binary, "completion", "zsh"],
}
wall = {name: [] for name in commands}
cpu = {name: [] for name in commands}
def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
for _ in range(runs):
    for name, argv in commands.items():
        start, start_cpu = time.perf_counter(), child_cpu()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall[name].append((time.perf_counter() - start) * 1e6)
        cpu[name].append((child_cpu() - start_cpu) * 1e6)
base_wall, base_cpu = statistics.median(wall["/bin/true"]), statistics.median(cpu["/bin/true"])
print(f"median of {runs} runs             wall (us)        cpu (us)")
for name in commands:
    w, c = statistics.median(wall[name]), statistics.median(cpu[name])
    print(f"{name:<26} {w:9.0f} {w - base_wall:+8.0f} {c:9.0f} {c - base_cpu:+8.0f}")
PY
