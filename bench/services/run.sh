#!/usr/bin/env bash
# Supervisor benchmark against a running node (process runtime on, its own state directory):
#  1. IDLE services (default 50) that sleep are supervised for SECONDS (default 60): prints the
#     CPU time the node spent meanwhile (target: under 0.5 s, the supervisor has no polling loop);
#  2. a child writes LINES short lines (default 1,000,000): prints its rate into /dev/null, its
#     rate through the supervisor's capture, and the ratio (target: capture / null >= 0.5).
# Usage: bench/services/run.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"
command -v curl >/dev/null || { echo "needs curl" >&2; exit 2; }
work="$(mktemp -d)"
chmod 755 "$work"
node_pid=""
trap '[ -n "$node_pid" ] && stop_pid "$node_pid"; rm -rf "$work"' EXIT

port="$(free_port)"
export MORVEK_VANTRELL_PROCESS_RUNTIME_ENABLED=true
start_node "$work/node" "$port" "$work/node.log"
node_pid=$NODE_PID
mkdir -p "$work/app"
chmod 755 "$work/app"
printf 'import time\ntime.sleep(100000)\n' >"$work/app/idle.py"
cat >"$work/app/lines.py" <<'PY'
import sys
n = int(sys.argv[1])
w = sys.stdout.write
for i in range(n):
    w("line %d\n" % i)
PY
if [ "$(id -u)" = 0 ]; then chown -R nobody:nogroup "$work/app"; fi

exec /usr/bin/python3 "$root/bench/services/bench.py" "$port" "$node_pid" "$work" \
  "${IDLE:-50}" "${SECONDS_IDLE:-60}" "${LINES:-1000000}"
