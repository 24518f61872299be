#!/usr/bin/env bash
# The node against nginx on the same cores: two node binaries (say, before and after a change)
# and nginx with NGINX_WORKERS workers, all held to SERVER_CPUS with taskset, and wrk held to
# CLIENT_CPUS. Three cases: GET /healthz and an authenticated GET /api/v1/auth/me (a bearer
# token of the first administrator; nginx serves the same reply from a file) at CONNS
# connections, and GET /healthz at MANY_CONNS connections. Rounds are interleaved (the order of
# the three servers turns each round) and the load is printed each round: the machine may be
# shared, and a busy machine disturbs all three alike. Per run: requests a second, and processor
# time a request (user plus system, from /proc/PID/stat of the server's processes, in µs), and
# wrk's own processor time as the cores it kept busy out of those of CLIENT_CPUS: when wrk fills
# them, the client is the limit and the rates say little about the servers.
# Usage: bench/http/same_cores.sh BEFORE AFTER
# Tunables: SERVER_CPUS (0-3), CLIENT_CPUS (4-7), NGINX_WORKERS (4), THREADS (4), CONNS (64),
# MANY_CONNS (1000), MANY_ADDRS (4), DURATION (5s), ROUNDS (3), CASES ("healthz me many"). Needs root (a network namespace).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ $# -eq 2 ] || { echo "usage: $0 BEFORE AFTER" >&2; exit 2; }
SERVER_CPUS="${SERVER_CPUS:-0-3}"
CLIENT_CPUS="${CLIENT_CPUS:-4-7}"
NGINX_WORKERS="${NGINX_WORKERS:-4}"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
MANY_CONNS="${MANY_CONNS:-1000}"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-3}"
CASES="${CASES:-healthz me many}"
BIN="$(realpath "$1")"
# The many connections come from MANY_ADDRS addresses (the node takes at most 256 a client
# address): the run goes on in a network namespace of its own, loopback up with those addresses,
# where wrk's connections to each take it as their source.
MANY_ADDRS="${MANY_ADDRS:-4}"
if [ -z "${VT_BENCH_NETNS:-}" ]; then
  bash "$root/scripts/setup-bench" wrk nginx curl
  [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null ||
    { echo "needs root and unshare for a network namespace" >&2; exit 1; }
  export VT_BENCH_NETNS=1
  exec unshare -n bash -c 'ip link set lo up &&
    for i in $(seq 1 "$0"); do ip addr add "10.77.0.$i/32" dev lo; done &&
    exec bash "$@"' "$MANY_ADDRS" "$0" "$@"
fi
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"
bench_init
# wrk and the servers need a descriptor a connection and then some.
ulimit -n "$(ulimit -Hn)"
tck="$(getconf CLK_TCK)"

# The user plus system ticks of a process and its children (nginx's workers).
tree_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(cpu_ticks "$p")))
  done
  echo "$total"
}

declare -A port header
servers=(before after nginx)
for which in before after; do
  bin="$(realpath "$1")"
  [ "$which" = after ] && bin="$(realpath "$2")"
  dir="$work/node-$which"
  port[$which]="$(free_port)"
  NODE_BIND=0.0.0.0 BIN="$bin" NODE_PREFIX="taskset -c $SERVER_CPUS" \
    start_node "$dir" "${port[$which]}" "$dir.log"
  pids+=("$NODE_PID")
  eval "pid_$which=$NODE_PID"
  admin_login "$dir" "${port[$which]}" "$dir.cookies"
  header[$which]="Authorization: Bearer $(jar_cookie "$dir.cookies" auth_token)"
  curl -fsS -H "${header[$which]}" "http://127.0.0.1:${port[$which]}/api/v1/auth/me" \
    >"$work/me-$which.body"
done
# nginx serves both paths with the bytes the node answers (the reply of the "after" session).
printf '{"status":"alive"}' >"$work/healthz.body"
port[nginx]="$(free_port)"
mkdir -p "$work/nginx/www"
cp "$work/me-after.body" "$work/nginx/www/me"
NGINX_EXTRA="location = /me { root $work/nginx/www; default_type application/json; }" \
  NGINX_PREFIX="taskset -c $SERVER_CPUS" start_nginx "$work/nginx" "${port[nginx]}" healthz \
  "$work/healthz.body" 0.0.0.0
pids+=("$NGINX_PID")
pid_nginx=$NGINX_PID
header[nginx]="X-Unused: 1"

# The CPUs of a list such as "6-9" or "4,6-7".
count_cpus() {
  local n=0 part
  for part in ${1//,/ }; do
    if [[ "$part" == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
client_cores="$(count_cpus "$CLIENT_CPUS")"

# Runs its arguments in a subshell and writes the user plus system seconds they took (the
# subshell's children, from the times builtin) to the file $work/wrk-cpu.txt.
client_cpu() {
  (
    "$@"
    # Not in a pipe: the left side of one is a child of its own that has waited for no one.
    times >"$work/wrk-times.txt"
    awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); n += a[1] * 60 + a[2] }
      print n }' "$work/wrk-times.txt" >"$work/wrk-cpu.txt"
  )
}

# measure SERVER CASE: one run of wrk (MANY_ADDRS of them side by side for the many
# connections, one to each address); prints "<req/s> <µs of CPU a request> <client cores busy>".
measure() {
  local s="$1" c="$2" path pid t0 t1 reqs=0 secs k
  case "$c" in
    healthz | many) path=/healthz ;;
    me) path=/api/v1/auth/me; [ "$s" = nginx ] && path=/me ;;
  esac
  eval "pid=\$pid_$s"
  t0="$(tree_ticks "$pid")"
  if [ "$c" = many ]; then
    many_wrk() {
      for k in $(seq 1 "$MANY_ADDRS"); do
        taskset -c "$CLIENT_CPUS" wrk -t1 -c$((MANY_CONNS / MANY_ADDRS)) -d"$DURATION" \
          -H "${header[$s]}" "http://10.77.0.$k:${port[$s]}$path" >"$work/wrk-$k.txt" &
      done
      wait
    }
    client_cpu many_wrk
  else
    client_cpu taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" \
      -H "${header[$s]}" "http://127.0.0.1:${port[$s]}$path" >"$work/wrk-1.txt"
  fi
  t1="$(tree_ticks "$pid")"
  # Only answers that succeeded count (a refusal is no request served).
  reqs="$(cat "$work"/wrk-*.txt | awk '/requests in/ {n += $1} /Non-2xx/ {n -= $NF} END {print n}')"
  secs="$(awk '/requests in/ {sub(/s,$/, "", $4); if ($4 + 0 > m) m = $4 + 0} END {print m}' \
    "$work"/wrk-*.txt)"
  wrk_cpu="$(cat "$work/wrk-cpu.txt")"
  rm -f "$work"/wrk-*.txt
  awk -v n="$reqs" -v secs="$secs" -v d="$((t1 - t0))" -v tck="$tck" -v w="$wrk_cpu" \
    'BEGIN { printf "%.0f %.1f %.2f\n", n / secs, (n > 0 ? d / tck / n * 1e6 : 0), w / secs }'
}

echo "servers on CPUs $SERVER_CPUS (nginx: $NGINX_WORKERS workers), wrk -t$THREADS on CPUs" \
  "$CLIENT_CPUS, $DURATION a run, $ROUNDS rounds, $(nproc) CPUs on the machine, load $(load)"
for c in $CASES; do
  for s in "${servers[@]}"; do : >"$work/$c-$s.txt"; done
  for round in $(seq 1 "$ROUNDS"); do
    line="  $c round $round:"
    # The order turns each round, so no server always runs first.
    for k in 0 1 2; do
      s="${servers[$(((k + round) % 3))]}"
      m="$(measure "$s" "$c")"
      echo "$m" >>"$work/$c-$s.txt"
      line="$line $s $m;"
    done
    echo "$line load $(load)"
  done
done

echo
printf '%-8s %-7s %12s %10s %14s %10s %14s\n' case server "req/s" "x nginx" "CPU µs/req" "x nginx" \
  "wrk cores"
for c in $CASES; do
  xr="$(awk '{print $1}' "$work/$c-nginx.txt" | median)"
  xc="$(awk '{print $2}' "$work/$c-nginx.txt" | median)"
  for s in "${servers[@]}"; do
    r="$(awk '{print $1}' "$work/$c-$s.txt" | median)"
    u="$(awk '{print $2}' "$work/$c-$s.txt" | median)"
    k="$(awk '{print $3}' "$work/$c-$s.txt" | median)"
    awk -v c="$c" -v s="$s" -v r="$r" -v u="$u" -v xr="$xr" -v xc="$xc" -v k="$k" \
      -v n="$client_cores" 'BEGIN { printf "%-8s %-7s %12.0f %10.2f %14.1f %10.2f %9.2f of %d\n",
        c, s, r, r / xr, u, u / xc, k, n }'
  done
done
echo "(medians of $ROUNDS rounds; wrk cores: wrk's processor time over the run's length, of the"
echo " $client_cores CPUs it may use; load at the end $(load); the machine may be shared)"
