"""What a mailbox user can send the IMAP server: sequence sets that repeat the whole folder
thousands of times, connections that ask for much and read nothing, and folder names that would
leave the mailbox's folders. Each as an attacker sends it, over TLS on the node's port 993."""

import os
import socket
import struct
import time
from pathlib import Path

import pytest

from conftest import imap
from test_floods import POOL
from waiting import wait_for

ADDRESS, PASSWORD = imap.ADDRESS, imap.PASSWORD
MESSAGES = 3000


def fill(mail, count):
    """`count` small messages straight into new/, as a delivery leaves them."""
    start = time.time_ns()
    for i in range(count):
        data = imap.message(f"message {i}", body=f"Body {i}.\r\n")
        (mail.maildir / "new" / f"{start + i}.{i:016x}.testhost").write_bytes(data)


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def sessions_ended(pid, idle_threads):
    """Whether the node holds no thread for a session beyond `idle_threads`, the figure before
    its first IMAP connection: the server's workers (up to one per CPU) and their monitor, which
    come with the first connection, stay."""
    return threads(pid) <= idle_threads + POOL + 1


def logged_in(mail):
    c = mail.raw()
    c.line()
    assert b"OK" in c.command(b"l", f'LOGIN "{ADDRESS}" "{PASSWORD}"'.encode())
    return c


def huge_set():
    """`1:*` repeated until the command line is just under the node's 8 KiB cap."""
    parts = ["1:*"]
    while len(",".join(parts)) + 4 + 40 < 8192:
        parts.append("1:*")
    assert len(parts) > 1900
    return ",".join(parts)


def test_repeated_ranges_are_done_once_and_bounded(mail):
    fill(mail, MESSAGES)
    pid = mail.node.proc.pid
    idle_threads = threads(pid)
    c = logged_in(mail)
    assert b"* 3000 EXISTS" in c.command(b"s", b"SELECT INBOX")
    command = f"FETCH {huge_set()} (FLAGS UID RFC822.SIZE)".encode()
    assert len(command) < 8190
    started = time.monotonic()
    reply = c.command(b"f", command)
    elapsed = time.monotonic() - started
    lines = [line for line in reply.split(b"\r\n") if b" FETCH (" in line]
    # Each message once, as if the set had named it once.
    assert len(lines) == MESSAGES
    assert len({line.split()[1] for line in lines}) == MESSAGES
    assert reply.endswith(b"f OK FETCH completed\r\n")
    assert elapsed < 60, elapsed
    # The same holds for STORE and SEARCH.
    assert c.command(b"t", f"STORE {huge_set()} +FLAGS (\\Seen)".encode()).endswith(
        b"t OK STORE completed\r\n")
    assert len(list((mail.maildir / "cur").iterdir())) == MESSAGES
    assert c.command(b"t", f"STORE {huge_set()} -FLAGS (\\Seen)".encode()).endswith(
        b"t OK STORE completed\r\n")
    found = c.command(b"q", b"SEARCH UNSEEN").split(b"\r\n")[0].split()[2:]
    assert len(found) == MESSAGES
    c.close()
    wait_for(lambda: sessions_ended(pid, idle_threads), 30, "the session's thread to end")


def test_clients_that_do_not_read_cost_little_and_end_with_their_connection(node_factory,
                                                                            monkeypatch):
    # Under the address sanitizer freed memory waits in a quarantine of 256 MB before reuse,
    # which would be counted as the node's; without it the figure is the node's own.
    asan = os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    monkeypatch.setenv("ASAN_OPTIONS",
                       asan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    mail = imap.MailNode(node_factory)
    fill(mail, MESSAGES)
    pid = mail.node.proc.pid
    base_threads = threads(pid)
    warm = logged_in(mail)
    warm.command(b"s", b"SELECT INBOX")
    warm.command(b"f", b"FETCH 1:* (FLAGS UID RFC822.SIZE)")
    warm.command(b"o", b"LOGOUT")
    warm.close()
    wait_for(lambda: sessions_ended(pid, base_threads), 30, "the first session's thread ended")
    base_rss = rss_kb(pid)

    fetch = f"FETCH {huge_set()} (FLAGS UID RFC822.SIZE)\r\n".encode()
    whole = f"FETCH {huge_set()} (RFC822)\r\n".encode()
    clients = []
    for i in range(20):
        c = logged_in(mail)
        c.command(b"s", b"SELECT INBOX")
        # Several large answers asked for at once, none of them read.
        c.send(b"".join(b"x%d " % k + (whole if k % 2 else fetch) for k in range(6)))
        clients.append(c)
    wait_for(lambda: threads(pid) >= base_threads + 20, 30, "twenty sessions running")
    # The node's memory stays within tens of MB of its figure before while they wait, their
    # sockets full: sampled over two seconds.
    peak = 0
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        peak = max(peak, rss_kb(pid))
        time.sleep(0.1)
    assert peak - base_rss < 48 * 1024, (base_rss, peak)
    for c in clients:
        # A reset, as a client that gives up with unread data leaves.
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
    wait_for(lambda: sessions_ended(pid, base_threads), 60, "the sessions' threads ended")
    assert rss_kb(pid) - base_rss < 48 * 1024
    # The node still serves.
    c = logged_in(mail)
    assert b"* 3000 EXISTS" in c.command(b"s", b"SELECT INBOX")
    c.close()


INVALID_NAMES = [b"../..", b"a/b", b"/abs", b"..", b".", b"cur", b"tmp", b"new", b"x\x00y",
                 b"../../../../etc", b"INBOX/../..", b""]


def tree(root):
    return sorted((str(p.relative_to(root)), p.stat().st_size if p.is_file() else -1)
                  for p in Path(root).rglob("*"))


@pytest.mark.parametrize("name", INVALID_NAMES, ids=lambda n: repr(n))
def test_invalid_folder_names_are_refused_and_write_nothing(mail, name):
    mail.deliver(imap.message("one"))
    root = Path(mail.node.settings["MAIL_DIR"])
    c = logged_in(mail)
    before = tree(root)
    quoted = b'"' + name + b'"'
    assert c.command(b"s", b"SELECT " + quoted).startswith(b"s NO ")
    assert c.command(b"e", b"EXAMINE " + quoted).startswith(b"e NO ")
    assert c.command(b"t", b"STATUS " + quoted + b" (MESSAGES)").startswith(b"t NO ")
    # Refused before the continuation: the literal is never asked for.
    assert c.command(b"a", b"APPEND " + quoted + b" (\\Seen) {5}").startswith(
        (b"a NO ", b"a BAD Invalid APPEND: missing mailbox"))
    assert c.command(b"f", b"FETCH 1 (FLAGS)") == b"f NO No mailbox selected\r\n"
    assert tree(root) == before
    # The same session still appends under a valid name.
    c.send(b"b APPEND Archive {5}\r\n")
    assert c.line().startswith(b"+ ")
    c.send(b"Hello\r\n")
    assert c.until(b"b").endswith(b"b OK APPEND completed\r\n")
    assert [p.read_bytes() for p in (mail.maildir / "Archive").iterdir()] == [b"Hello"]
    c.close()
