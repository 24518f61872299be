#!/usr/bin/env bash
# Mail benchmark: messages per second accepted over SMTP by 20 concurrent sessions (AUTH PLAIN,
# then messages back to back), delivered into Maildir by the node's submission service, beside
# the same client against aiosmtpd discarding every message. Both servers are measured in turn,
# ROUNDS times each, and the medians compared; prints both rates and their ratio (target:
# node / aiosmtpd >= 1). The submission service runs alone (bench/mail/smtp_bench_server.cc)
# with its sending limits lifted, so the limits do not cap the figure.
# Usage: bench/mail/run.sh   Tunables: SESSIONS (20), SECONDS_EACH (10), ROUNDS (3),
# BUILD_DIR (build/bench-release), JOBS (3).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/mail"
build="${BUILD_DIR:-$root/build/bench-release}"
SESSIONS="${SESSIONS:-20}"
SECONDS_EACH="${SECONDS_EACH:-10}"
ROUNDS="${ROUNDS:-3}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vt_smtp_bench_server -j"${JOBS:-3}" >/dev/null
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME COMMAND...: runs a server whose standard input stays open (a fifo held by this
# shell), reads its port from its first output line into PORT_<NAME>.
start() {
  local name="$1"
  shift
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
  exec {fd}>"$work/$name.in"
  eval "FD_$name=$fd"
  for _ in $(seq 1 100); do
    [ -s "$work/$name.out" ] && break
    sleep 0.05
  done
  eval "PORT_$name=$(head -1 "$work/$name.out")"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

start node "$build/bench/mail/vt_smtp_bench_server" "$work/mail"
start ref /usr/bin/python3 "$here/reference_server.py"
echo "$SESSIONS sessions, ${SECONDS_EACH}s per run, $ROUNDS rounds each, $(nproc) CPUs," \
  "load average $(cut -d' ' -f1 /proc/loadavg)"
: >"$work/node.rates"
: >"$work/ref.rates"
for round in $(seq 1 "$ROUNDS"); do
  /usr/bin/python3 "$here/client.py" "$PORT_node" "$SESSIONS" "$SECONDS_EACH" >>"$work/node.rates"
  /usr/bin/python3 "$here/client.py" "$PORT_ref" "$SESSIONS" "$SECONDS_EACH" >>"$work/ref.rates"
  echo "  round $round: node $(tail -1 "$work/node.rates") msg/s, aiosmtpd $(tail -1 "$work/ref.rates") msg/s"
done
node_rate="$(median <"$work/node.rates")"
ref_rate="$(median <"$work/ref.rates")"
delivered="$(find "$work/mail/local.test/bench/Maildir/new" -type f | wc -l)"
echo "node (delivered into Maildir): $node_rate msg/s ($delivered messages on disk)"
echo "aiosmtpd (discarding):         $ref_rate msg/s"
awk -v a="$node_rate" -v b="$ref_rate" 'BEGIN { printf "ratio node/aiosmtpd: %.2f\n", a / b }'
