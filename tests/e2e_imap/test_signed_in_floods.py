"""What one signed-in mailbox owner can take from the IMAP server: sessions from many addresses
at once, each streaming a large APPEND literal and stalling in it, beside another mailbox's
owner and a panel operator whose logins, reads, appends and mutations must stay prompt. The
node's threads stay within its pools plus the mailbox's share of sessions, and its anonymous
memory within 64 MiB of idle: a literal goes to the folder's tmp/ as it arrives."""

import imaplib
import socket
import sqlite3
import time

from conftest import imap
from panel_session import bcrypt_hash
from test_floods import (ADDRESSES, POOL, THREAD_SLACK, Beside, Watch, beside_limit, metric,
                         warm, _memory_honest_sanitizer)  # noqa: F401  (the fixture applies here too)
from waiting import wait_for

ADDRESS, PASSWORD = imap.ADDRESS, imap.PASSWORD
OTHER, OTHER_PASSWORD = "bob@example.com", "bob's pass"
# The node's cap of signed-in sessions of one mailbox.
PER_MAILBOX = 20
PER_ADDRESS = 3  # sessions the flood tries from each of its addresses
LITERAL = 20 << 20  # announced by each stalled APPEND
SENT = 4 << 20  # of which each sends this much


def add_mailbox(mail, local, password):
    node = mail.node
    node.stop()
    db = sqlite3.connect(node.db_path)
    db.execute("INSERT INTO email_accounts (id, domain_id, local_part, password_hash, quota_mb) "
               "VALUES (?, 'd1', ?, ?, 100)", ("m-" + local, local, bcrypt_hash(password)))
    db.commit()
    db.close()
    box = mail.maildir.parents[1] / local / "Maildir"
    for sub in ("new", "cur", "tmp", "Sent", "Drafts", "Trash"):
        (box / sub).mkdir(parents=True, exist_ok=True)
    node.start()
    return box


def raw_from(source):
    """A line-level client on a TLS connection from `source`, its greeting read."""
    sock = socket.create_connection(("127.0.0.1", imap.IMAP_PORT), timeout=imap.CLIENT_TIMEOUT,
                                    source_address=(source, 0))
    c = imap.Raw.__new__(imap.Raw)
    c.sock = imap.client_context().wrap_socket(sock)
    c.buf = b""
    assert c.line().startswith(b"* OK")
    return c


class OtherOwner:
    """Another mailbox's owner beside the flood: each check logs in afresh, reads a message,
    appends one and logs out, every step timed."""

    def __init__(self, mail):
        self.mail = mail
        self.count = 0

    def check(self):
        limit = beside_limit(self.mail.node)
        self.count += 1
        steps = []

        def timed(name, call):
            start = time.monotonic()
            result = call()
            steps.append((name, time.monotonic() - start))
            return result

        c = timed("connect", lambda: imaplib.IMAP4_SSL(
            "127.0.0.1", imap.IMAP_PORT, ssl_context=imap.client_context(),
            timeout=imap.CLIENT_TIMEOUT))
        try:
            assert timed("login", lambda: c.login(OTHER, OTHER_PASSWORD))[0] == "OK"
            assert timed("select", lambda: c.select("INBOX"))[0] == "OK"
            typ, data = timed("fetch", lambda: c.fetch("1", "(RFC822)"))
            assert typ == "OK" and b"Kept for bob." in data[0][1], data
            typ, _ = timed("append", lambda: c.append(
                "Drafts", None, None, imap.message(f"draft {self.count}")))
            assert typ == "OK"
        finally:
            c.logout()
        slow = [(name, took) for name, took in steps if took >= limit]
        assert not slow, slow


def test_one_owner_streaming_literals_from_many_addresses(mail):
    bob_box = add_mailbox(mail, "bob", OTHER_PASSWORD)
    (bob_box / "new" / "1.0.testhost").write_bytes(
        imap.message("for bob", body="Kept for bob.\r\n").replace(ADDRESS.encode(), OTHER.encode()))
    node = mail.node
    other = OtherOwner(mail)
    beside = Beside(node)
    warm(node, beside)
    other.check()
    watch = Watch(node)

    clients, replies = [], []
    try:
        for i in range(len(ADDRESSES) * PER_ADDRESS):
            c = raw_from(ADDRESSES[i % len(ADDRESSES)])
            clients.append(c)
            replies.append(c.command(b"l", f'LOGIN "{ADDRESS}" "{PASSWORD}"'.encode()))
        signed_in = [c for c, r in zip(clients, replies) if b"l OK" in r]
        refused = [r for r in replies if b"l NO [UNAVAILABLE]" in r]
        assert len(signed_in) == PER_MAILBOX, replies
        assert len(refused) == len(clients) - PER_MAILBOX, replies
        # Each signed-in session starts a large APPEND and sends part of it, then stalls.
        piece = b"Subject: big\r\n\r\n" + b"x" * (SENT - 16)
        for c in signed_in:
            c.send(b"a APPEND Drafts {%d}\r\n" % LITERAL)
            assert c.line().startswith(b"+"), "no continuation"
            c.send(piece)
        # Every literal is on disk as it arrives, none in the node's memory.
        drafts_tmp = mail.maildir / "tmp"
        wait_for(lambda: sum(p.stat().st_size for p in drafts_tmp.iterdir()) >= PER_MAILBOX * SENT,
                 timeout=60, what="the literals written to tmp/", interval=0.2)
        watch.sample()
        for _ in range(3):
            other.check()
            beside.check()
            watch.sample()
        assert watch.peak_threads <= watch.idle_threads + POOL + PER_MAILBOX + THREAD_SLACK, \
            (watch.idle_threads, watch.peak_threads)
        watch.check_peak()
        assert metric(beside.session, "net_refused_total",
                      ['server="imap"', 'what="session"']) >= len(refused)
    finally:
        for c in clients:
            c.close()
    # The stalled literals go with their sessions, and so do their places.
    wait_for(lambda: not any(mail.maildir.joinpath("tmp").iterdir()), timeout=30,
             what="tmp/ emptied of the unfinished literals", interval=0.2)
    assert not mail.files("Drafts")
    c = mail.imap()
    try:
        assert c.select("INBOX")[0] == "OK"
    finally:
        c.logout()
    watch.check_after()


def test_a_streamed_literal_arrives_whole_and_a_concurrent_one_stops_at_the_quota(node_factory):
    """Two appends that each fit the mailbox's 32 MB quota but not together: the literal that
    takes the mailbox past it is refused OVERQUOTA after the client has sent it, the other lands
    byte for byte, and nothing is left in tmp/."""
    mail = imap.MailNode(node_factory, quota_mb=32)
    size = 20 << 20
    body = bytes(range(256)) * (size // 256)
    message = b"Subject: large\r\n\r\n" + body[:size - 18]
    a, b = raw_from("127.0.0.1"), raw_from("127.0.0.1")
    try:
        for c in (a, b):
            assert b"l OK" in c.command(b"l", f'LOGIN "{ADDRESS}" "{PASSWORD}"'.encode())
            c.send(b"a APPEND INBOX {%d}\r\n" % len(message))
            assert c.line().startswith(b"+")
        a.send(message[:size // 2])
        b.send(message[:size // 2])
        a.send(message[size // 2:] + b"\r\n")
        assert b"a OK APPEND completed" in a.until(b"a")
        b.send(message[size // 2:] + b"\r\n")
        assert b"a NO [OVERQUOTA]" in b.until(b"a")
        # The refused one's session goes on.
        assert b"n OK" in b.command(b"n", b"NOOP")
    finally:
        a.close()
        b.close()
    new = mail.files("new")
    assert len(new) == 1
    assert (mail.maildir / "new" / new[0]).read_bytes() == message
    assert not mail.files("tmp")
