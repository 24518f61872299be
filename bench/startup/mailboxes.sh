#!/usr/bin/env bash
# Start-up with many mailboxes: a node whose mail tree holds MAILBOXES mailbox directories
# (default 40,000; each the six Maildir directories, one message, and a UID list beside them as a
# node leaves it) is started RUNS times; each start is timed until /healthz answers 200 (target:
# 0.5 s) and until mail is served (port 587 accepts a connection). With a second binary (an
# earlier node), both start in turn on the same state, rounds alternating the order, so that a
# burst of other work hits both alike. Runs inside a private network namespace (root and
# unshare needed), since the mail ports are fixed. Prints the load before, during and after.
# Usage: bench/startup/mailboxes.sh [BINARY] [BEFORE_BINARY]   Tunables: MAILBOXES, RUNS (5).
# Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
BEFORE="${2:+$(realpath "$2")}"
if [ "${VT_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for a private network namespace" >&2; exit 2; }
  exec env VT_BENCH_NETNS=1 unshare -n "$0" "$BIN" "$BEFORE"
fi
ip link set lo up
MAILBOXES="${MAILBOXES:-40000}"
RUNS="${RUNS:-5}"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
port="$(free_port)"

# First boot once: migrations and the administrator.
start_node "$work/state" "$port" "$work/first.log"
kill "$NODE_PID"
wait "$NODE_PID" || true

echo "making $MAILBOXES mailboxes ..."
python3 - "$work/state/mail" "$MAILBOXES" <<'PY'
import os, sys, time
mail, n = sys.argv[1], int(sys.argv[2])
message = b"From: a@example.org\r\nSubject: kept\r\n\r\nA kept message.\r\n"
now = time.time_ns()
for i in range(n):
    box = os.path.join(mail, f"d{i % 100}.test", f"user{i}")
    for sub in ("new", "cur", "tmp", "Sent", "Drafts", "Trash"):
        os.makedirs(os.path.join(box, "Maildir", sub))
    with open(os.path.join(box, "Maildir", "cur", f"{now + i}.{i:032x}.benchhost:2,S"), "wb") as f:
        f.write(message)
    os.makedirs(os.path.join(box, "INBOX"))
    with open(os.path.join(box, "INBOX", "dovecot-uidlist"), "w") as f:
        f.write(f"1 1765900000 2\n1 {now + i}.{i:032x}.benchhost\n")
PY

python3 - "$port" "$RUNS" "$work/runs.log" "$BIN" ${BEFORE:+"$BEFORE"} <<'PY'
import os, signal, socket, statistics, subprocess, sys, time, urllib.request
port, runs, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
binaries = {"node": sys.argv[4]}
if len(sys.argv) > 5:
    binaries["before"] = sys.argv[5]

def load():
    return open("/proc/loadavg").read().split()[:3]

def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=1) as r:
            return r.status == 200
    except OSError:
        return False

def listens(p):
    try:
        socket.create_connection(("127.0.0.1", p), timeout=1).close()
        return True
    except OSError:
        return False

def one_start(binary, out):
    start = time.monotonic()
    p = subprocess.Popen([binary], stdout=out, stderr=out)
    healthz = mail = None
    while healthz is None or mail is None:
        if p.poll() is not None:
            sys.exit(f"node exited with {p.returncode}; see the log")
        now = time.monotonic() - start
        if now > 120:
            sys.exit("node did not come up within 120 s")
        if healthz is None and answers(f"http://127.0.0.1:{port}/healthz"):
            healthz = time.monotonic() - start
        if mail is None and listens(587):
            mail = time.monotonic() - start
        time.sleep(0.002)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=60)
    return healthz, mail

print(f"load average before: {' '.join(load())} ({os.cpu_count()} CPUs)", flush=True)
sides = list(binaries)
times = {name: [] for name in sides}
with open(log, "ab") as out:
    for r in range(runs):
        order = sides if r % 2 == 0 else sides[::-1]
        for name in order:
            times[name].append(one_start(binaries[name], out))
            h, m = times[name][-1]
            print(f"  run {r + 1}, {name}: /healthz {h * 1000:.0f} ms, mail {m * 1000:.0f} ms, "
                  f"load {load()[0]}", flush=True)
print(f"load average after: {' '.join(load())}")
for name in sides:
    h = statistics.median(t[0] for t in times[name])
    m = statistics.median(t[1] for t in times[name])
    print(f"{name}: median over {runs} starts: /healthz answers after {h * 1000:.0f} ms "
          f"(target 500 ms), mail served after {m * 1000:.0f} ms")
PY
