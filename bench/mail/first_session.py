"""The first SMTP session after a start: AUTH PLAIN, then messages back to back to one recipient
for a fixed time. Prints the milliseconds until the first message was accepted (from the
connection on) and the messages accepted per second over the whole session.
Usage: first_session.py PORT SECONDS RCPT"""

import smtplib
import sys
import time

port, seconds, rcpt = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
MSG = (b"From: bench@local.test\r\nTo: " + rcpt.encode() + b"\r\nSubject: bench\r\n\r\n" +
       b"A line of the benchmark message body.\r\n" * 50)
t0 = time.monotonic()
s = smtplib.SMTP("127.0.0.1", port, timeout=120)
s.ehlo("bench.client")
s.login("bench@local.test", "bench-password")
s.sendmail("bench@local.test", [rcpt], MSG)
first = time.monotonic() - t0
count = 1
stop_at = t0 + seconds
while time.monotonic() < stop_at:
    s.sendmail("bench@local.test", [rcpt], MSG)
    count += 1
elapsed = time.monotonic() - t0
s.quit()
print(f"{first * 1000:.1f} {count / elapsed:.1f}")
