#!/usr/bin/env bash
# Memory after an HTTP load: the node's resident set when idle, then in each of ROUNDS rounds
# (default 5) CLIENTS keep-alive clients (default 1000) on GET /healthz for DURATION seconds
# (default 30), and the resident set SETTLE seconds (default 60) after they have gone (target:
# within 10 MB of idle). nginx serving the same 18 bytes is the reference: in each round it
# takes the same load right after the node (node, nginx, node, ...), while the node settles, so
# a burst of other work hits both alike and nginx's rate shows what the load generator can do.
# The clients come from four loopback addresses (127.0.0.2 to .5), so no address goes over the
# node's cap of connections per address; this needs a private network namespace (root and
# unshare), which the script enters itself.
# Usage: bench/http/memory.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
ROUNDS="${ROUNDS:-5}"
CLIENTS="${CLIENTS:-1000}"
DURATION="${DURATION:-30}"
SETTLE="${SETTLE:-60}"
GENERATORS=4

if [ "${VT_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for a private network namespace" >&2; exit 2; }
  exec env VT_BENCH_NETNS=1 unshare -n "$0" "$BIN"
fi
ip link set lo up
for g in $(seq 1 "$GENERATORS"); do ip addr add "127.0.0.$((1 + g))/32" dev lo; done
ulimit -n "$(ulimit -Hn)"

# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"
bench_init

printf '{"status":"alive"}' >"$work/healthz.body"
nginx_port="$(free_port)"
start_nginx "$work/nginx" "$nginx_port" healthz "$work/healthz.body" 0.0.0.0
nginx_pid=$NGINX_PID
pids+=("$nginx_pid")

# The node listens on every address of the namespace, so that each generator's connections
# come from an address of its own.
node_port="$(free_port)"
node_env "$work/node" "$node_port"
export MORVEK_VANTRELL_BIND_IFACE=0.0.0.0
"$BIN" >"$work/node.log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_http "http://127.0.0.1:$node_port/healthz"

# The resident set of nginx, its master and workers, in KiB.
nginx_rss() {
  local total=0 p
  for p in "$nginx_pid" $(pgrep -P "$nginx_pid"); do total=$((total + $(rss_kib "$p"))); done
  echo "$total"
}

# load PORT NAME: CLIENTS connections from the generators for DURATION seconds; prints the
# summed rate.
load_run() {
  local port="$1" name="$2" g per=$((CLIENTS / GENERATORS)) gens=()
  for g in $(seq 1 "$GENERATORS"); do
    wrk -t2 -c"$per" -d"${DURATION}s" --timeout 10s "http://127.0.0.$((1 + g)):$port/healthz" \
      >"$work/wrk-$name-$g.txt" &
    gens+=($!)
  done
  for g in "${gens[@]}"; do wait "$g"; done
  for g in $(seq 1 "$GENERATORS"); do rate "$work/wrk-$name-$g.txt"; done |
    awk '{ s += $1 } END { printf "%.0f", s }'
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

sleep 5
idle=$(rss_kib "$node_pid")
nginx_idle=$(nginx_rss)
echo "$CLIENTS keep-alive clients for ${DURATION} s, resident set ${SETTLE} s later," \
  "$ROUNDS interleaved rounds, $(nproc) CPUs, load $(load)"
echo "  idle: node $(mib "$idle") MiB, nginx $(mib "$nginx_idle") MiB"
: >"$work/node.after"
: >"$work/nginx.after"
for r in $(seq 1 "$ROUNDS"); do
  node_rate=$(load_run "$node_port" node)
  peak=$(rss_kib "$node_pid")
  t0=$(date +%s)
  nginx_rate=$(load_run "$nginx_port" nginx)
  left=$((SETTLE - ($(date +%s) - t0)))
  [ "$left" -gt 0 ] && sleep "$left"
  after=$(rss_kib "$node_pid")
  nginx_after=$(nginx_rss)
  echo "$after" >>"$work/node.after"
  echo "$nginx_after" >>"$work/nginx.after"
  echo "  round $r: node $node_rate req/s, $(mib "$peak") MiB at the end of the load," \
    "$(mib "$after") MiB ${SETTLE} s later; nginx $nginx_rate req/s, $(mib "$nginx_after") MiB;" \
    "load $(load)"
done
grep -h "Socket errors" "$work"/wrk-node-*.txt | sed 's/^/  node  /' || true
after=$(median <"$work/node.after")
awk -v i="$idle" -v a="$after" -v w="$SETTLE" 'BEGIN {
  printf "node RSS %d s after the load: %.1f MiB (median), idle %.1f MiB, %+.1f MiB (target <= 10)\n",
    w, a / 1024, i / 1024, (a - i) / 1024 }'
echo "load $(load) (1, 5, 15 minutes)"
