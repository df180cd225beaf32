#!/usr/bin/env bash
# Whole-process start-up cost: `quorvel --version` against /bin/true, both run the same way.
# Usage: bench/version_timing.sh [path/to/quorvel] [runs]
set -euo pipefail
binary=${1:-build/quorvel}
runs=${2:-200}
[[ -x $binary ]] || { echo "no executable at $binary (build it first)" >&2; exit 1; }

# Median wall time in microseconds of `runs` launches of the given command.
median_us() {
    local samples=()
    for ((i = 0; i < runs; i++)); do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        samples+=($(((end - start) / 1000)))
    done
    printf '%s\n' "${samples[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

true_us=$(median_us /bin/true)
version_us=$(median_us "$binary" --version)
help_us=$(median_us "$binary" --help)
printf '%-22s %8s us (median of %d)\n' "/bin/true" "$true_us" "$runs"
printf '%-22s %8s us  (+%s us)\n' "quorvel --version" "$version_us" "$((version_us - true_us))"
printf '%-22s %8s us  (+%s us)\n' "quorvel --help" "$help_us" "$((help_us - true_us))"
