#!/usr/bin/env bash
# Mail benchmark: the first SMTP session after a start into a mailbox of FILL messages (default
# 40,000) against the first session after a start into an empty one, both with a quota set, so
# the first delivery needs the mailbox's usage. Each run starts the submission service
# (bench/mail/smtp_bench_server.cc) afresh, runs one session (bench/mail/first_session.py) and
# stops the service the way the node stops; the service runs on SERVER_CORES (taskset, default
# 4-7), the client on CLIENT_CORES (8-11). A start and stop before the rounds stands for the run
# before. Runs are interleaved: full, empty, then empty, full in the next round, and with
# BEFORE_SERVER (or BEFORE_SRC, built) an earlier service's runs on a mail tree of its own
# beside ours. Prints each run with the load, then per side the medians of the time to the first
# accepted message and of the session's rate, and the ratio full / empty of the rates, also as
# the median of each round's own ratio (target: at least 0.8). Not part of CI.
# Usage: bench/mail/first_delivery.sh   Tunables: FILL (40000), SECONDS_EACH (1), ROUNDS (5),
# SERVER_CORES, CLIENT_CORES, BUILD_DIR (build/bench-release), JOBS (3), SERVER and
# BEFORE_SERVER (built vt_smtp_bench_servers to use instead of building them), BEFORE_SRC.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/mail"
build="${BUILD_DIR:-$root/build/bench-release}"
FILL="${FILL:-40000}"
SECONDS_EACH="${SECONDS_EACH:-1}"
ROUNDS="${ROUNDS:-5}"
SERVER_CORES="${SERVER_CORES:-4-7}"
CLIENT_CORES="${CLIENT_CORES:-8-11}"
source "$here/smtp_servers.sh"
source "$root/bench/lib/node.sh"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# run SIDE_INDEX RCPT SECONDS: starts the side's service on its tree, one session to RCPT, stops
# the service (standard input closed: it saves its usage figures and ends); prints the session's
# "first-ms rate".
run() {
  local i="$1" dir="$work/${sides[$1]}" port
  rm -f "$dir/in" "$dir/out"
  mkfifo "$dir/in"
  taskset -c "$SERVER_CORES" "${servers[$i]}" "$dir/mail" <"$dir/in" >"$dir/out" 2>>"$dir/err" &
  server_pid=$!
  exec {hold}>"$dir/in"
  for _ in $(seq 1 200); do
    [ -s "$dir/out" ] && break
    sleep 0.05
  done
  port="$(head -1 "$dir/out")"
  taskset -c "$CLIENT_CORES" python3 "$here/first_session.py" "$port" "$3" "$2"
  exec {hold}>&-
  wait "$server_pid" || true
  server_pid=""
}

for i in "${!sides[@]}"; do
  mkdir -p "$work/${sides[$i]}"
  fill "$work/${sides[$i]}/mail"
  run "$i" full@local.test 0.2 >/dev/null  # the run before the rounds
  : >"$work/${sides[$i]}/full.runs"
  : >"$work/${sides[$i]}/empty.runs"
done
echo "first session after a start, ${SECONDS_EACH}s each, $ROUNDS rounds, $FILL messages in the" \
  "full mailbox, sides: ${sides[*]}, service on cores $SERVER_CORES, client on $CLIENT_CORES," \
  "$(nproc) CPUs, load average $(load)"
for round in $(seq 1 "$ROUNDS"); do
  cases=(full empty)
  [ $((round % 2)) = 0 ] && cases=(empty full)
  for i in "${!sides[@]}"; do
    side="${sides[$i]}"
    for c in "${cases[@]}"; do
      rcpt="$c@local.test"
      [ "$c" = empty ] && rcpt="bench@local.test"
      run "$i" "$rcpt" "$SECONDS_EACH" >>"$work/$side/$c.runs"
      # The empty mailbox is emptied again (while the service is stopped) for the next run.
      [ "$c" = empty ] && find "$work/$side/mail/local.test/bench/Maildir/new" -type f -delete
      read -r ms rate < <(tail -1 "$work/$side/$c.runs")
      echo "  round $round, $side, $c: first message after ${ms} ms, $rate msg/s, load $(load)"
    done
  done
done
for side in "${sides[@]}"; do
  f_ms="$(awk '{print $1}' "$work/$side/full.runs" | median)"
  e_ms="$(awk '{print $1}' "$work/$side/empty.runs" | median)"
  f_rate="$(awk '{print $2}' "$work/$side/full.runs" | median)"
  e_rate="$(awk '{print $2}' "$work/$side/empty.runs" | median)"
  # The ratio of each round's two runs, which met the same moment's load, then their median.
  ratio="$(paste "$work/$side/full.runs" "$work/$side/empty.runs" | awk '{ print $2 / $4 }' | median)"
  echo "$side: first message after a start ${f_ms} ms into the full mailbox, ${e_ms} ms into the" \
    "empty one; sessions $f_rate and $e_rate msg/s, ratio full/empty" \
    "$(awk -v a="$f_rate" -v b="$e_rate" 'BEGIN { printf "%.2f", a / b }') (median of the" \
    "rounds' own ratios: $(printf '%.2f' "$ratio"))"
done
echo "load average after: $(load)"
