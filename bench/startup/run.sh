#!/usr/bin/env bash
# Start-up benchmark: time from exec to a listening socket for a node whose store is already
# migrated and whose administrator exists (so no first-boot bcrypt), median of RUNS starts
# (target < 100 ms). Also the median of `-version` runs: loading the executable and its shared
# libraries, which every start pays before the node's own work begins.
# Usage: bench/startup/run.sh [BINARY]   (default build/dev/vantrell)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
RUNS="${RUNS:-15}"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
port="$(free_port)"

# First boot once: migrations and the administrator.
start_node "$work/state" "$port" "$work/first.log"
stop_pid "$NODE_PID"

python3 - "$BIN" "$port" "$RUNS" "$work/runs.log" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time
binary, port, runs, log = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
floor = []
for _ in range(runs):
    start = time.monotonic()
    subprocess.run([binary, "-version"], stdout=subprocess.DEVNULL, check=True)
    floor.append((time.monotonic() - start) * 1000)
times = []
with open(log, "ab") as out:
    for _ in range(runs):
        start = time.monotonic()
        p = subprocess.Popen([binary], stdout=out, stderr=out)
        while True:
            if p.poll() is not None:
                sys.exit(f"node exited with {p.returncode}; see the log")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.0005)
        times.append((time.monotonic() - start) * 1000)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=40)
times.sort()
print(f"exec, load and exit (-version) over {runs} runs: median {statistics.median(floor):.1f} ms")
print(f"start-up to listening socket over {runs} runs: median {statistics.median(times):.1f} ms, "
      f"min {times[0]:.1f} ms, max {times[-1]:.1f} ms (target < 100 ms)")
PY
