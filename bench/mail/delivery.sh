#!/usr/bin/env bash
# Mail benchmark: one SMTP session's delivery rate into an empty mailbox against the same into a
# mailbox that already holds FILL messages (default 40,000), both with a quota set so that the
# quota check runs for every message (RCPT and delivery). The submission service runs alone
# (bench/mail/smtp_bench_server.cc, a release build). Rounds alternate empty, full, empty, ...;
# prints each round, the medians, their ratio (target: full / empty >= 0.8) and the load.
# Usage: bench/mail/delivery.sh   Tunables: FILL (40000), SECONDS_EACH (5), ROUNDS (5),
# BUILD_DIR (build/bench-release), JOBS (3); SERVER: a built vt_smtp_bench_server to use instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/mail"
build="${BUILD_DIR:-$root/build/bench-release}"
FILL="${FILL:-40000}"
SECONDS_EACH="${SECONDS_EACH:-5}"
ROUNDS="${ROUNDS:-5}"
server="${SERVER:-$build/bench/mail/vt_smtp_bench_server}"
if [ -z "${SERVER:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vt_smtp_bench_server -j"${JOBS:-3}" >/dev/null
fi
work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The full mailbox's messages, written as a delivery leaves them (tmp/ is not needed for that).
mkdir -p "$work/mail/local.test/full/Maildir/new"
python3 - "$work/mail/local.test/full/Maildir/new" "$FILL" <<'EOF'
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
body = b"From: bench@local.test\r\nSubject: old\r\n\r\n" + b"An older message.\r\n" * 50
start = time.time_ns()
for i in range(n):
    with open(os.path.join(d, f"{start + i}.{i:032x}.benchhost"), "wb") as f:
        f.write(body)
EOF

mkfifo "$work/in"
"$server" "$work/mail" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec {hold}>"$work/in"
for _ in $(seq 1 100); do
  [ -s "$work/out" ] && break
  sleep 0.05
done
port="$(head -1 "$work/out")"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "1 session, ${SECONDS_EACH}s per run, $ROUNDS rounds each, $FILL messages in the full" \
  "mailbox, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/empty.rates"
: >"$work/full.rates"
for round in $(seq 1 "$ROUNDS"); do
  python3 "$here/client.py" "$port" 1 "$SECONDS_EACH" bench@local.test >>"$work/empty.rates"
  python3 "$here/client.py" "$port" 1 "$SECONDS_EACH" full@local.test >>"$work/full.rates"
  echo "  round $round: empty $(tail -1 "$work/empty.rates") msg/s," \
    "full $(tail -1 "$work/full.rates") msg/s, load $(cut -d' ' -f1 /proc/loadavg)"
done
empty="$(median <"$work/empty.rates")"
full="$(median <"$work/full.rates")"
echo "into an empty mailbox:          $empty msg/s"
echo "into one of $FILL messages:  $full msg/s"
awk -v a="$full" -v b="$empty" 'BEGIN { printf "ratio full/empty: %.2f\n", a / b }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exec {hold}>&-
wait "$pid" || true
pid=""
