"""Drives N keep-alive connections from A loopback addresses (127.0.0.2 on) against a node, each
sending GET PATH again as soon as its reply is in, for SECONDS, and samples the node's thread
count meanwhile. Prints "<max threads> <requests per second>".

Usage: keepalive_threads.py PORT N A SECONDS PID [PATH]
"""

import selectors
import socket
import sys
import time


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def main():
    port, n, addresses, seconds, pid = (int(v) for v in sys.argv[1:6])
    path = sys.argv[6] if len(sys.argv) > 6 else "/healthz"
    request = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                     source_address=(f"127.0.0.{2 + i % addresses}", 0))
        s.setblocking(False)
        s.sendall(request)
        sel.register(s, selectors.EVENT_READ)
    done = 0
    peak = threads_of(pid)
    end = time.monotonic() + seconds
    next_sample = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                raise SystemExit("the node closed a kept-alive connection")
            # Each reply is small and arrives whole; one reply per request in flight.
            done += data.count(b"HTTP/1.1 ")
            s.send(request)
        if time.monotonic() >= next_sample:
            peak = max(peak, threads_of(pid))
            next_sample = time.monotonic() + 0.1
    print(peak, int(done / seconds))


if __name__ == "__main__":
    main()
