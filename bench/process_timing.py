# Times whole processes against one another: each command is launched the same way (fork and exec
# from this process, output to /dev/null), interleaved so that load on the machine hits all of them
# alike. Prints median wall and CPU times (user and system), and each one's excess over the first.
# Usage: python3 bench/process_timing.py RUNS LABEL COMMAND [LABEL COMMAND]...
import resource, shlex, statistics, subprocess, sys, time

runs = int(sys.argv[1])
pairs = sys.argv[2:]
commands = {pairs[i]: shlex.split(pairs[i + 1]) for i in range(0, len(pairs), 2)}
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
first = next(iter(commands))
base_wall, base_cpu = statistics.median(wall[first]), statistics.median(cpu[first])
width = max(len(name) for name in commands) + 2
print(f"{'median of ' + str(runs) + ' runs':<{width}} {'wall (us)':>17} {'cpu (us)':>17}")
for name in commands:
    w, c = statistics.median(wall[name]), statistics.median(cpu[name])
    print(f"{name:<{width}} {w:9.0f} {w - base_wall:+8.0f} {c:9.0f} {c - base_cpu:+8.0f}")
