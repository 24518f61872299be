#!/usr/bin/env bash
# Authenticated request benchmark: wrk against the node's GET /api/v1/auth/me with a bearer
# token (session lookup, role join, reply envelope) beside nginx serving a static reply of the
# same size from a file, with the same threads, connections and duration. Prints both rates and
# their ratio (target: node / nginx >= 0.25 at 64 connections).
# Usage: bench/http/auth_me.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
# Tunables: THREADS (4), CONNS (64), DURATION (10s), ROUNDS (3). The two servers are measured in
# turn, ROUNDS times each, and the medians compared, so a busy machine disturbs both alike.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-10s}"
ROUNDS="${ROUNDS:-3}"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"

bench_init


# --- the node, and a session of its first administrator ---
node_port="$(free_port)"
start_node "$work/node" "$node_port" "$work/node.log"
node_pid=$NODE_PID
pids+=("$node_pid")
admin_login "$work/node" "$node_port" "$work/cookies"
token="$(jar_cookie "$work/cookies" auth_token)"
me_url="http://127.0.0.1:$node_port/api/v1/auth/me"
curl -fsS -H "Authorization: Bearer $token" "$me_url" >"$work/me.json"

# --- nginx with a reply of the same bytes ---
nginx_port="$(free_port)"
start_nginx "$work/nginx" "$nginx_port" me "$work/me.json"
nginx_pid=$NGINX_PID
pids+=("$nginx_pid")

echo "wrk -t$THREADS -c$CONNS -d$DURATION, loopback, $ROUNDS rounds each, $(nproc) CPUs," \
  "load $(load); reply $(wc -c <"$work/me.json") bytes"
: >"$work/rates-node.txt"
: >"$work/rates-nginx.txt"
for round in $(seq 1 "$ROUNDS"); do
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" -H "Authorization: Bearer $token" "$me_url" \
    >"$work/wrk-node.txt"
  rate "$work/wrk-node.txt" >>"$work/rates-node.txt"
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$nginx_port/me" \
    >"$work/wrk-nginx.txt"
  rate "$work/wrk-nginx.txt" >>"$work/rates-nginx.txt"
  echo "  round $round: node $(tail -1 "$work/rates-node.txt"), nginx $(tail -1 "$work/rates-nginx.txt"), load $(load)"
done
node_rate="$(median <"$work/rates-node.txt")"
nginx_rate="$(median <"$work/rates-nginx.txt")"
# Every answer must have been the authenticated one.
curl -fsS -H "Authorization: Bearer $token" "$me_url" | cmp -s - "$work/me.json" ||
  { echo "the session no longer answers as before" >&2; exit 1; }
stop_pid "$node_pid"
stop_pid "$nginx_pid"
grep -E "Latency|Non-2xx|Socket errors" "$work/wrk-node.txt" | sed 's/^/  node  /' || true
grep -E "Latency|Non-2xx|Socket errors" "$work/wrk-nginx.txt" | sed 's/^/  nginx /' || true
awk -v n="$node_rate" -v x="$nginx_rate" -v l="$(load)" 'BEGIN {
  printf "node   %12.0f req/s (median, GET /api/v1/auth/me, bearer)\nnginx  %12.0f req/s (median, static)\nratio  %12.2f (target >= 0.25)\nload   %s (1, 5, 15 minutes)\n", n, x, n / x, l }'
