#!/usr/bin/env bash
# HTTP benchmark of the node against nginx, both on loopback:
#  1. wrk against the node's /healthz and against nginx serving the same 18 bytes from a file,
#     with the same threads, connections and duration; prints both rates and their ratio
#     (target: node / nginx >= 0.7 at 64 connections);
#  2. the idle resident set of a freshly started node (target < 20 MiB);
#  3. the node's CPU time over 60 idle seconds with 50 open keep-alive connections (target
#     < 0.5 s).
# Usage: bench/http/run.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
# Tunables: THREADS (4), CONNS (64), DURATION (10s), ROUNDS (3), IDLE_SECONDS (60),
# IDLE_CONNS (50). The two servers are measured in turn, ROUNDS times each, and the medians
# compared, so a busy machine disturbs both alike.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-10s}"
ROUNDS="${ROUNDS:-3}"
IDLE_SECONDS="${IDLE_SECONDS:-60}"
IDLE_CONNS="${IDLE_CONNS:-50}"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"

bench_init


# --- nginx with the same 18-byte body ---
printf '{"status":"alive"}' >"$work/healthz.body"
nginx_port="$(free_port)"
start_nginx "$work/nginx" "$nginx_port" healthz "$work/healthz.body"
nginx_pid=$NGINX_PID
pids+=("$nginx_pid")

# --- the node (its request log goes to a file, as under a service manager) ---
node_port="$(free_port)"
start_node "$work/node" "$node_port" "$work/node.log"
node_pid=$NODE_PID
pids+=("$node_pid")

echo "wrk -t$THREADS -c$CONNS -d$DURATION, loopback, $ROUNDS rounds each, $(nproc) CPUs," \
  "load $(load)"
: >"$work/rates-node.txt"
: >"$work/rates-nginx.txt"
for round in $(seq 1 "$ROUNDS"); do
  for target in node nginx; do
    port=$node_port
    [ "$target" = nginx ] && port=$nginx_port
    wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$port/healthz" \
      >"$work/wrk-$target.txt"
    rate "$work/wrk-$target.txt" >>"$work/rates-$target.txt"
  done
  echo "  round $round: node $(tail -1 "$work/rates-node.txt"), nginx $(tail -1 "$work/rates-nginx.txt"), load $(load)"
done
node_rate="$(median <"$work/rates-node.txt")"
nginx_rate="$(median <"$work/rates-nginx.txt")"
after_load_rss="$(rss_kib "$node_pid")"
stop_pid "$node_pid"
stop_pid "$nginx_pid"
grep -E "Latency|Non-2xx|Socket errors" "$work/wrk-node.txt" | sed 's/^/  node  /' || true
grep -E "Latency|Non-2xx|Socket errors" "$work/wrk-nginx.txt" | sed 's/^/  nginx /' || true
awk -v n="$node_rate" -v x="$nginx_rate" -v l="$(load)" 'BEGIN {
  printf "node   %12.0f req/s (median)\nnginx  %12.0f req/s (median)\nratio  %12.2f (target >= 0.7)\nload   %s (1, 5, 15 minutes)\n", n, x, n / x, l }'
awk -v k="$after_load_rss" 'BEGIN { printf "node RSS after the load: %.1f MiB\n", k / 1024 }'

# --- idle: a fresh node, its resident set, then CPU time with open keep-alive connections ---
idle_port="$(free_port)"
start_node "$work/idle" "$idle_port" "$work/idle.log"
idle_pid=$NODE_PID
pids+=("$idle_pid")
sleep 1
idle_rss="$(rss_kib "$idle_pid")"
awk -v k="$idle_rss" 'BEGIN { printf "node idle RSS: %.1f MiB (target < 20 MiB)\n", k / 1024 }'

python3 "$root/bench/http/hold_conns.py" 127.0.0.1 "$idle_port" "$IDLE_CONNS" "$IDLE_SECONDS" \
  "$idle_pid" &
holder=$!
wait "$holder"
stop_pid "$idle_pid"
