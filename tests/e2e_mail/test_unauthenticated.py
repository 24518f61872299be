"""What a client that has not logged in can make the submission service hold: BDAT chunks sent
before AUTH from twenty addresses are read and dropped as they arrive, so the node's memory stays
where it was, and a signed-in client beside them sends mail as usual."""

import socket
import subprocess
import time
from pathlib import Path

from conftest import mail_node, maildir, submission
from waiting import wait_for

SOURCES = [f"127.0.1.{i}" for i in range(1, 21)]
CHUNK = 8 * 1024 * 1024


def rss_anon_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    raise AssertionError("no RssAnon")


def unread_bytes_on_587():
    """The bytes that arrived for the node's connections on port 587 and it has not read yet."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :587 )"],
                         capture_output=True, text=True, check=True).stdout
    return sum(int(line.split()[0]) for line in out.splitlines() if line.strip())


def reply(s):
    data = b""
    while True:
        chunk = s.recv(4096)
        assert chunk, f"connection closed after {data!r}"
        data += chunk
        lines = data.split(b"\r\n")
        if len(lines) > 1 and lines[-2][3:4] == b" ":
            return data


def test_bdat_before_auth_is_dropped_as_it_arrives(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    pid = node.proc.pid
    idle = rss_anon_kb(pid)
    conns = []
    try:
        for n in range(2 * len(SOURCES)):
            s = socket.create_connection(("127.0.0.1", 587), timeout=30,
                                         source_address=(SOURCES[n % len(SOURCES)], 0))
            conns.append(s)
            assert reply(s).startswith(b"220")
            s.sendall(b"EHLO flood.test\r\n")
            assert reply(s).startswith(b"250")
            # The chunk's last bytes are withheld, so the node waits on each connection.
            s.sendall(f"BDAT {CHUNK + 10}\r\n".encode() + b"x" * CHUNK)
        wait_for(lambda: unread_bytes_on_587() == 0, what="the node to read every chunk",
                 timeout=120)
        held = rss_anon_kb(pid) - idle
        # 40 chunks of 8 MiB: 320 MiB if they were kept.
        assert held < 64 * 1024, f"RssAnon grew by {held} KiB"

        start = time.monotonic()
        s = submission("bob@local.test")
        assert s.sendmail("bob@local.test", ["alice@local.test"],
                          b"From: bob@local.test\r\nSubject: beside\r\n\r\nhello\r\n") == {}
        s.quit()
        assert time.monotonic() - start < 10
        assert len(list(maildir(node, "alice@local.test").iterdir())) == 1

        # A whole chunk is refused as out of sequence, and the session goes on.
        s = socket.create_connection(("127.0.0.1", 587), timeout=30)
        conns.append(s)
        assert reply(s).startswith(b"220")
        s.sendall(b"EHLO late.test\r\n")
        assert reply(s).startswith(b"250")
        s.sendall(b"BDAT 10\r\n" + b"x" * 10)
        assert reply(s).startswith(b"503 5.5.1")
        s.sendall(b"NOOP\r\n")
        assert reply(s).startswith(b"250")
    finally:
        for s in conns:
            s.close()
