#!/usr/bin/env bash
# Two node binaries (say, before and after a change) side by side with nginx in one run:
# GET /healthz against nginx serving the same 18 bytes, and GET /api/v1/auth/me with a bearer
# token against nginx serving the same reply from a file. Rounds are interleaved (before, after,
# nginx, for each path) and the medians compared, so a busy machine disturbs all three alike.
# Then each node's threads under KEEPALIVE_CONNS keep-alive connections from KEEPALIVE_ADDRS
# addresses, all busy with GET /healthz, rounds interleaved the same way (the goal: no more than
# the worker pool, about one per CPU, plus a small constant).
# The nodes run one at a time, each with a fresh state directory, since they share fixed ports.
# Usage: bench/http/compare.sh BEFORE AFTER
# Tunables: THREADS (4), CONNS (64), DURATION (5s), ROUNDS (3), KEEPALIVE_CONNS (1000),
# KEEPALIVE_ADDRS (100), KEEPALIVE_SECONDS (10).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ $# -eq 2 ] || { echo "usage: $0 BEFORE AFTER" >&2; exit 2; }
before="$(realpath "$1")"
after="$(realpath "$2")"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-3}"
KEEPALIVE_CONNS="${KEEPALIVE_CONNS:-1000}"
KEEPALIVE_ADDRS="${KEEPALIVE_ADDRS:-100}"
KEEPALIVE_SECONDS="${KEEPALIVE_SECONDS:-10}"
BIN="$before"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"
bench_init

# bench_node BINARY PATH OUT: starts BINARY on a fresh state, measures PATH (with a bearer token
# of the first administrator for the API path) and writes the reply it got to OUT.me.
bench_node() {
  local bin="$1" path="$2" out="$3" port dir token=""
  dir="$work/node-$RANDOM"
  port="$(free_port)"
  BIN="$bin" start_node "$dir" "$port" "$dir.log"
  pids+=("$NODE_PID")
  local header=()
  if [ "$path" != /healthz ]; then
    admin_login "$dir" "$port" "$dir.cookies"
    token="$(jar_cookie "$dir.cookies" auth_token)"
    header=(-H "Authorization: Bearer $token")
  fi
  curl -fsS "${header[@]}" "http://127.0.0.1:$port$path" >"$out.me"
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "${header[@]}" "http://127.0.0.1:$port$path" >"$out"
  stop_pid "$NODE_PID"
  rm -rf "$dir"
}

echo "wrk -t$THREADS -c$CONNS -d$DURATION, loopback, $ROUNDS rounds each, $(nproc) CPUs, load $(load)"
printf '{"status":"alive"}' >"$work/healthz.body"
for path in /healthz /api/v1/auth/me; do
  name="$(basename "$path")"
  : >"$work/$name-before.txt"
  : >"$work/$name-after.txt"
  : >"$work/$name-nginx.txt"
  nginx_port=""
  for round in $(seq 1 "$ROUNDS"); do
    bench_node "$before" "$path" "$work/wrk.txt"
    rate "$work/wrk.txt" >>"$work/$name-before.txt"
    bench_node "$after" "$path" "$work/wrk.txt"
    rate "$work/wrk.txt" >>"$work/$name-after.txt"
    if [ -z "$nginx_port" ]; then
      # The same bytes as the node's reply (for the API path, the reply of this session).
      body="$work/healthz.body"
      [ "$path" = /healthz ] || body="$work/wrk.txt.me"
      nginx_port="$(free_port)"
      start_nginx "$work/nginx-$name" "$nginx_port" "$name" "$body"
      pids+=("$NGINX_PID")
      nginx_pid=$NGINX_PID
    fi
    wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$nginx_port/$name" >"$work/wrk.txt"
    rate "$work/wrk.txt" >>"$work/$name-nginx.txt"
    echo "  $path round $round: before $(tail -1 "$work/$name-before.txt"), after $(tail -1 "$work/$name-after.txt"), nginx $(tail -1 "$work/$name-nginx.txt"), load $(load)"
  done
  stop_pid "$nginx_pid"
  b="$(median <"$work/$name-before.txt")"
  a="$(median <"$work/$name-after.txt")"
  x="$(median <"$work/$name-nginx.txt")"
  awk -v p="$path" -v b="$b" -v a="$a" -v x="$x" 'BEGIN {
    printf "%s: before %.0f req/s (%.2f of nginx), after %.0f req/s (%.2f of nginx), nginx %.0f req/s\n", p, b, b / x, a, a / x, x }'
done

# hold_node BINARY OUT: starts BINARY on a fresh state and writes "<max threads> <req/s>" under
# the keep-alive connections to OUT, with the idle thread count before them first.
hold_node() {
  local bin="$1" out="$2" port dir idle
  dir="$work/node-$RANDOM"
  port="$(free_port)"
  BIN="$bin" start_node "$dir" "$port" "$dir.log"
  pids+=("$NODE_PID")
  idle="$(awk '/^Threads:/ {print $2}' "/proc/$NODE_PID/status")"
  echo "$idle $(python3 "$root/bench/http/keepalive_threads.py" "$port" "$KEEPALIVE_CONNS" \
    "$KEEPALIVE_ADDRS" "$KEEPALIVE_SECONDS" "$NODE_PID")" >"$out"
  stop_pid "$NODE_PID"
  rm -rf "$dir"
}

echo "threads under $KEEPALIVE_CONNS keep-alive connections from $KEEPALIVE_ADDRS addresses" \
  "(idle, peak, req/s), $(nproc) CPUs, load $(load)"
: >"$work/threads-before.txt"
: >"$work/threads-after.txt"
for round in $(seq 1 "$ROUNDS"); do
  for which in before after; do
    bin="$before"
    [ "$which" = after ] && bin="$after"
    hold_node "$bin" "$work/hold.txt"
    cat "$work/hold.txt" >>"$work/threads-$which.txt"
  done
  echo "  round $round: before $(tail -1 "$work/threads-before.txt"), after $(tail -1 "$work/threads-after.txt"), load $(load)"
done
for which in before after; do
  peak="$(awk '{print $2}' "$work/threads-$which.txt" | median)"
  idle="$(awk '{print $1}' "$work/threads-$which.txt" | median)"
  reqs="$(awk '{print $3}' "$work/threads-$which.txt" | median)"
  echo "$which: $peak threads at the peak (idle $idle), $reqs req/s (medians)"
done
echo "load $(load) (1, 5, 15 minutes)"
