"""One operator's mailboxes against another operator's on the node-wide caps that all mailboxes
share: the signed-in IMAP sessions, the messages a minute that SMTP submission takes and the
bytes of mail in transit. The caps are made small through the test build's settings (8
sessions, 8 messages a minute, 8 MiB in transit), so that one operator's three mailboxes can
reach them; that operator gets at most three quarters of each, and the other operator's mailbox
then still logs in and sends."""

import imaplib
import secrets
import smtplib
import sqlite3
import time
from pathlib import Path

import pytest

from conftest import PASSWORD, bcrypt_hash, tls_context

CAP = 8
OWNER_SHARE = 6  # three quarters
BUSY = ["a1@a.test", "a2@a.test", "a3@a.test"]
OTHER = "b1@b.test"
MIB = 1024 * 1024


def seed_tenants(node):
    """Two operators, each owning a domain: a.test with BUSY, b.test with OTHER."""
    hashed = bcrypt_hash(PASSWORD)
    mail = Path(node.settings["MAIL_DIR"])
    with sqlite3.connect(node.db_path) as db:
        for op, domain in (("operator-a", "a.test"), ("operator-b", "b.test")):
            user_id, domain_id = secrets.token_hex(32), secrets.token_hex(32)
            db.execute("INSERT INTO users (id, username, password_hash, role) VALUES "
                       "(?, ?, ?, 'operator')", (user_id, op, hashed))
            db.execute("INSERT INTO domains (id, name, type, owner_id) VALUES (?, ?, 'primary', ?)",
                       (domain_id, domain, user_id))
            for address in BUSY + [OTHER]:
                local, at = address.split("@")
                if at != domain:
                    continue
                db.execute("INSERT INTO email_accounts (id, domain_id, user_id, local_part, "
                           "password_hash) VALUES (?, ?, ?, ?, ?)",
                           (secrets.token_hex(32), domain_id, user_id, local, hashed))
                for sub in ("new", "cur", "tmp", "Sent", "Drafts", "Trash"):
                    (mail / domain / local / "Maildir" / sub).mkdir(parents=True, exist_ok=True)


@pytest.fixture
def tenants(node_factory, monkeypatch):
    monkeypatch.setenv("VT_TEST_IMAP_SESSIONS", str(CAP))
    monkeypatch.setenv("VT_TEST_SMTP_PER_MINUTE", str(CAP))
    monkeypatch.setenv("VT_TEST_SPOOL_NODE_BYTES", str(CAP * MIB))
    n = node_factory()
    n.start()
    n.stop()
    seed_tenants(n)
    n.start()
    return n


def imap_login(address):
    c = imaplib.IMAP4_SSL("127.0.0.1", 993, ssl_context=tls_context(), timeout=60)
    try:
        c.login(address, PASSWORD)
    except imaplib.IMAP4.error as e:
        try:
            c.shutdown()
        except OSError:
            pass
        return str(e)
    return c


def submission(address):
    s = smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=60)
    s.starttls(context=tls_context())
    s.login(address, PASSWORD)
    return s


def test_one_operators_mailboxes_leave_another_sessions_and_sending_rate(tenants):
    held = []
    try:
        # Logins of the busy operator's mailboxes in turn until the node refuses one.
        refusal = None
        for i in range(CAP + 1):
            got = imap_login(BUSY[i % len(BUSY)])
            if isinstance(got, str):
                refusal = got
                break
            held.append(got)
        assert len(held) == OWNER_SHARE, (len(held), refusal)
        assert "UNAVAILABLE" in refusal, refusal
        other = imap_login(OTHER)
        assert not isinstance(other, str), other
        held.append(other)
        assert other.select("INBOX")[0] == "OK"
    finally:
        for c in held:
            try:
                c.logout()
            except (OSError, imaplib.IMAP4.error):
                pass

    # Messages: the busy operator's mailboxes, each far within its own 60 a minute, until the
    # node refuses; the other operator's mailbox then still sends.
    sent = 0
    sessions = [submission(address) for address in BUSY]
    try:
        for i in range(CAP + 1):
            s = sessions[i % len(sessions)]
            code, text = s.mail(BUSY[i % len(BUSY)])
            if code != 250:
                break
            sent += 1
            s.rset()
        assert sent == OWNER_SHARE, (sent, code, text)
        assert code == 451 and b"share" in text, (code, text)
        with submission(OTHER) as s:
            code, text = s.mail(OTHER)
            assert code == 250, (code, text)
    finally:
        for s in sessions:
            s.close()


def start_data(s, sender, rcpt, mib):
    """MAIL, RCPT and DATA, then a header and `mib` MiB of body, the message left unfinished."""
    assert s.mail(sender)[0] == 250
    assert s.rcpt(rcpt)[0] == 250
    assert s.docmd("DATA")[0] == 354
    s.send(f"From: {sender}\r\nSubject: big\r\n\r\n".encode())
    for _ in range(mib):
        s.send((b"x" * 1022 + b"\r\n") * 1024)


def spooled_bytes(node):
    spool = Path(node.settings["DATA_DIR"]) / "mail" / "spool"
    return sum(p.stat().st_size for p in spool.iterdir())


def test_one_operators_mailboxes_leave_another_room_in_the_spool(tenants):
    # A message of the busy operator's, 5 MiB of it in the spool and more to come.
    first = submission(BUSY[0])
    start_data(first, BUSY[0], OTHER, 5)
    deadline = time.monotonic() + 30
    while spooled_bytes(tenants) < 5 * MIB:
        assert time.monotonic() < deadline, spooled_bytes(tenants)
        time.sleep(0.05)
    # Another of its mailboxes, far within its own 128 MiB, passes the operator's 6 MiB share.
    with submission(BUSY[1]) as s:
        start_data(s, BUSY[1], OTHER, 2)
        s.send(b".\r\n")
        code, text = s.getreply()
        assert code == 452 and b"4.3.1" in text and b"owner's share" in text, (code, text)
    # The other operator's mailbox still spools and sends.
    with submission(OTHER) as s:
        start_data(s, OTHER, BUSY[0], 2)
        s.send(b".\r\n")
        assert s.getreply()[0] == 250
    first.send(b".\r\n")
    assert first.getreply()[0] == 250
    first.quit()
    assert spooled_bytes(tenants) == 0
