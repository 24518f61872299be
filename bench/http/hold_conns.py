"""Holds N keep-alive connections open on a node for a while and reports the node's CPU time.

Usage: hold_conns.py HOST PORT N SECONDS PID
Each connection sends one GET /healthz and reads its reply, so the server sees a kept-alive,
idle connection; then the script sleeps and compares the process's user+system time before and
after the idle period (from /proc/PID/stat).
"""

import os
import socket
import sys
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    host, port, n, seconds, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        float(sys.argv[4]), int(sys.argv[5])
    conns = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
        reply = b""
        while not reply.endswith(b'{"status":"alive"}'):
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("connection closed early")
            reply += chunk
        conns.append(s)
    time.sleep(1)
    before = cpu_seconds(pid)
    time.sleep(seconds)
    after = cpu_seconds(pid)
    alive = 0
    for s in conns:
        s.setblocking(False)
        try:
            alive += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            alive += 1
        s.close()
    print(f"node RSS with {n} open connections: {rss_mib(pid):.1f} MiB")
    print(f"node CPU time over {seconds:.0f} idle seconds with {n} keep-alive connections: "
          f"{after - before:.2f} s (target < 0.5 s); {alive}/{n} connections still open")


if __name__ == "__main__":
    main()
