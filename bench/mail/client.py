"""Benchmark client: N sessions at once, each AUTH PLAIN then messages back to back for a fixed
time; prints the messages accepted per second. Usage: client.py PORT SESSIONS SECONDS [RCPT]
(the recipient defaults to bench@local.test)."""

import smtplib
import sys
import threading
import time

port, sessions, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
rcpt = sys.argv[4] if len(sys.argv) > 4 else "bench@local.test"
MSG = (b"From: bench@local.test\r\nTo: bench@local.test\r\nSubject: bench\r\n\r\n" +
       b"A line of the benchmark message body.\r\n" * 50)
counts = [0] * sessions
errors = []
start = threading.Barrier(sessions + 1)
stop_at = [0.0]


def run(i):
    try:
        s = smtplib.SMTP("127.0.0.1", port, timeout=60)
        s.ehlo("bench.client")
        s.login("bench@local.test", "bench-password")
        start.wait()
        while time.monotonic() < stop_at[0]:
            s.sendmail("bench@local.test", [rcpt], MSG)
            counts[i] += 1
        s.quit()
    except Exception as e:  # pylint: disable=broad-except
        errors.append(repr(e))


threads = [threading.Thread(target=run, args=(i,)) for i in range(sessions)]
for t in threads:
    t.start()
stop_at[0] = time.monotonic() + seconds
t0 = time.monotonic()
start.wait()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
if errors:
    print(f"errors: {errors[:3]}", file=sys.stderr)
    sys.exit(1)
print(f"{sum(counts) / elapsed:.1f}")
