"""What a client that has not logged in can make the submission service hold: BDAT chunks sent
before AUTH from twenty addresses are read and dropped as they arrive, so the node's memory stays
where it was; connections over an address's cap are refused, and a stalled handshake or command
line is cut at its deadline, each counted on /metrics; a signed-in client beside them sends mail
as usual. Connections that have not logged in hold no thread: the node's threads stay within its
worker pool plus a few, and its memory near idle, during the floods and after."""

import socket
import subprocess
import time
from pathlib import Path

from conftest import mail_node, maildir, panel, submission
from test_floods import Watch, beside_limit
from test_floods import _memory_honest_sanitizer  # noqa: F401 (autouse: the nodes' ASan options)
from waiting import closed_within, wait_for

account_counter = panel.account_counter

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


def send_beside(node):
    """A client signs in and sends one message; each step is answered within the time a request
    beside a flood may take."""
    limit = beside_limit(node)
    start = time.monotonic()
    s = submission("bob@local.test")
    signed_in = time.monotonic()
    assert s.sendmail("bob@local.test", ["alice@local.test"],
                      b"From: bob@local.test\r\nSubject: beside\r\n\r\nhello\r\n") == {}
    sent = time.monotonic()
    s.quit()
    assert signed_in - start < limit and sent - signed_in < limit, (signed_in - start,
                                                                    sent - signed_in)


def test_bdat_before_auth_is_dropped_as_it_arrives(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    pid = node.proc.pid
    idle = rss_anon_kb(pid)
    watch = Watch(node)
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

        send_beside(node)
        watch.check_peak()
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
    watch.check_after()


def test_a_flood_of_strangers_is_refused_and_counted_beside_a_signed_in_client(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    admin = panel.login(node)
    send_beside(node)
    watch = Watch(node)
    conns = []
    try:
        # A stranger that asks for TLS and never finishes the handshake, and one that never ends
        # its command line: each is cut at its own deadline (a few seconds), well before the
        # read timeout of 30 s or the login deadline of 60 s.
        stalled = []
        for source, steps in (("127.0.2.1", [b"EHLO slow.test\r\n", b"STARTTLS\r\n"]),
                              ("127.0.2.2", [])):
            s = socket.create_connection(("127.0.0.1", 587), timeout=30,
                                         source_address=(source, 0))
            conns.append(s)
            assert reply(s).startswith(b"220")
            for step in steps:
                s.sendall(step)
                assert reply(s).startswith(b"2")
            s.sendall(b"\x16\x03\x01" if steps else b"EHLO half-a-line")
            stalled.append((s, time.monotonic()))

        # Twenty addresses, each one connection over its cap of 20.
        for source in SOURCES:
            for n in range(21):
                s = socket.create_connection(("127.0.0.1", 587), timeout=30,
                                             source_address=(source, 0))
                conns.append(s)
                r = reply(s)
                if n < 20:
                    assert r.startswith(b"220"), r
                else:
                    assert r.startswith(b"421 4.7.0 Too many connections from your address"), r
                watch.sample()
        send_beside(node)
        watch.check_peak()
        assert account_counter(admin, "net_refused_total", "smtp",
                               'what="connection"') >= len(SOURCES)

        for s, since in stalled:
            assert closed_within(s, 30)
            assert time.monotonic() - since < 25
        assert account_counter(admin, "net_expired_total", "smtp", 'unit="handshake"') >= 1
        assert account_counter(admin, "net_expired_total", "smtp", 'unit="head"') >= 1
    finally:
        for s in conns:
            s.close()
    watch.check_after()
