#!/usr/bin/env bash
# Mail benchmark: one SMTP session's delivery rate into an empty mailbox against the same into a
# mailbox that already holds FILL messages (default 40,000), both with a quota set so that the
# quota check runs for every message (RCPT and delivery). The submission service runs alone
# (bench/mail/smtp_bench_server.cc, a release build). Rounds alternate empty, full, empty, ...,
# GAP seconds apart (default 65: longer than the minute after which a kept usage figure is due
# for its correction, so every round after the first meets a figure that old); prints each
# round, the medians, their ratio (target: full / empty >= 0.8) and the load.
# With BEFORE_SRC (the source tree of an earlier version, e.g. from `git archive`), its server
# is built as well and runs beside, on a mail tree of its own, its runs interleaved with ours.
# Usage: bench/mail/delivery.sh   Tunables: FILL (40000), SECONDS_EACH (5), ROUNDS (5), GAP (65),
# BUILD_DIR (build/bench-release), JOBS (3), BEFORE_SRC; SERVER and BEFORE_SERVER: built
# vt_smtp_bench_servers to use instead of building them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/mail"
build="${BUILD_DIR:-$root/build/bench-release}"
FILL="${FILL:-40000}"
SECONDS_EACH="${SECONDS_EACH:-5}"
ROUNDS="${ROUNDS:-5}"
GAP="${GAP:-65}"
source "$here/smtp_servers.sh"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ports=()
holds=()
for i in "${!sides[@]}"; do
  side="${sides[$i]}"
  fill "$work/$side/mail"
  mkfifo "$work/$side/in"
  "${servers[$i]}" "$work/$side/mail" <"$work/$side/in" >"$work/$side/out" 2>"$work/$side/err" &
  pids+=($!)
  exec {hold}>"$work/$side/in"
  holds+=("$hold")
  for _ in $(seq 1 100); do
    [ -s "$work/$side/out" ] && break
    sleep 0.05
  done
  ports+=("$(head -1 "$work/$side/out")")
  : >"$work/$side/empty.rates"
  : >"$work/$side/full.rates"
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "1 session, ${SECONDS_EACH}s per run, $ROUNDS rounds ${GAP}s apart, $FILL messages in the" \
  "full mailbox, sides: ${sides[*]}, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  [ "$round" -gt 1 ] && sleep "$GAP"
  for i in "${!sides[@]}"; do
    side="${sides[$i]}"
    python3 "$here/client.py" "${ports[$i]}" 1 "$SECONDS_EACH" bench@local.test \
      >>"$work/$side/empty.rates"
    python3 "$here/client.py" "${ports[$i]}" 1 "$SECONDS_EACH" full@local.test \
      >>"$work/$side/full.rates"
    echo "  round $round, $side: empty $(tail -1 "$work/$side/empty.rates") msg/s," \
      "full $(tail -1 "$work/$side/full.rates") msg/s, load $(cut -d' ' -f1 /proc/loadavg)"
  done
done
for side in "${sides[@]}"; do
  empty="$(median <"$work/$side/empty.rates")"
  full="$(median <"$work/$side/full.rates")"
  echo "$side: into an empty mailbox $empty msg/s, into one of $FILL messages $full msg/s," \
    "ratio full/empty $(awk -v a="$full" -v b="$empty" 'BEGIN { printf "%.2f", a / b }')"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for h in "${holds[@]}"; do exec {h}>&-; done
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()
